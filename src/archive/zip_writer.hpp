// The deposit archive: a ZIP file of a folder, written entry by entry as the
// folder is walked.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_watcher.hpp"
#include "archive/zip_records.hpp"
#include "inventory/tree.hpp"

#include "ui/reporter.hpp"

namespace vorbix::archive {

// The deposit archive: a ZIP file of every regular file of a listed tree
// (inventory::list_tree, with archive_tree_options), stored (not compressed) or
// deflated (Entries::kDeflated, below),
// mode 0100755 with Unix made-by, one UTC modification time for all
// entries, names relative to the parent of the tree's root. Reports the
// item "   Adding directory: {name}" for every folder entered and the tree's
// notes of links that lead outside, in walk order.
// Each file is read from the descriptor it is opened as: a file that is no
// longer a regular file is skipped (the watcher is told), and one that
// changes while it is read ends the archive with "'{path}' veranderde
// terwijl het depot gemaakt werd; probeer het opnieuw".
// Returns the number of content bytes archived. On a failure the target is
// left as it was.
// A root whose entries would be named absolutely or with a ".." component
// ("/", "..", "proj/sub/..") is refused before anything is written.
// The watcher, when given, is told what ArchiveWatcher says.
std::uint64_t zip_tree(const inventory::Tree& tree, const std::string& archive_path,
                       ui::Reporter& reporter, ArchiveWatcher* watcher = nullptr,
                       Entries entries = Entries::kStored);

// The walk of a source folder for its archive: names that are not valid
// UTF-8 and files too large for an entry are refused as they are listed,
// with the archive's own errors.
inventory::TreeOptions archive_tree_options(const std::string& src_folder,
                                        std::vector<std::string> exclude = {});

// zip_tree of `src_folder` listed whole first: a folder that cannot be
// walked fails before anything is written.
std::uint64_t zip_dir(const std::string& src_folder, const std::string& archive_path,
                      ui::Reporter& reporter, ArchiveWatcher* watcher = nullptr,
                      Entries entries = Entries::kStored);

// The size zip_tree() gives the archive of `tree` if the files do not
// change meanwhile; nothing when entries would start past 4 GiB (ZIP64
// offsets), which only a bound is told for, and for deflated entries, whose
// size is known once they are written: their bound holds every file
// deflated at its worst, and `expected` what source text usually takes.
struct ArchiveLayout {
  std::optional<std::uint64_t> size;
  std::uint64_t bound = 0;     // at least the size
  std::uint64_t expected = 0;  // the size, or what the archive is likely to take
};
ArchiveLayout archive_layout(const inventory::Tree& tree, Entries entries = Entries::kStored);

// The size of the archive of `src_folder` (listed whole), or nothing where
// the walk fails or ZIP64 records are needed. A name that is not valid
// UTF-8 and a file too large for an entry fail it with the archive's error.
std::optional<std::uint64_t> predict_archive_size(const std::string& src_folder);

// Fails with a clear error when the entry names of `src_folder` would be
// absolute or hold a ".." component (whoever unpacks the archive would get
// files outside the folder they unpack it in).
void check_entry_names(const std::string& src_folder);


}  // namespace vorbix::archive
