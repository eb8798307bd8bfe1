// The deposit archive: a ZIP file of a folder, written entry by entry as the
// folder is walked.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/tree.hpp"

#include "ui/reporter.hpp"

namespace vorbix::io {

// The deposit archive: a ZIP file of every regular file of a listed tree
// (stats::list_tree, with archive_tree_options), stored (not compressed) or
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
//
// A `watcher` learns the archive's file as soon as it is created (a
// descriptor it may duplicate and read with pread), after every entry how
// many of its first bytes are final (a reader may take those while the rest
// is still written), and what became of each of the tree's files, by its
// number k among them.
class ArchiveWatcher {
 public:
  virtual ~ArchiveWatcher() = default;
  virtual void started(int fd) = 0;
  virtual void settled(std::uint64_t bytes) = 0;
  // File k's contents are the archive's bytes [offset, offset + size).
  virtual void archived(std::size_t k, std::uint64_t offset, std::uint64_t size) {
    (void)k, (void)offset, (void)size;
  }
  // Deflated entries only (archived() is not called for them): file k was
  // read as `size` bytes whose checksum (32 lowercase hex digits) is `md5`,
  // the very bytes its entry holds deflated.
  virtual void hashed(std::size_t k, std::uint64_t size, std::string md5) {
    (void)k, (void)size, (void)md5;
  }
  // File k was skipped with `line`.
  virtual void skipped(std::size_t k, std::string line) { (void)k, (void)line; }
};

// How the entries hold the files' contents.
enum class Entries {
  kStored,
  // Raw deflate (method 8), the files compressed on every core and large
  // files in pieces side by side (archive/deflate.hpp); each file is read
  // once, its checksum taken from the bytes deflated (ArchiveWatcher::
  // hashed). A file whose size is no longer the listed one is taken as
  // changed.
  kDeflated,
};

std::uint64_t zip_tree(const stats::Tree& tree, const std::string& archive_path,
                       ui::Reporter& reporter, ArchiveWatcher* watcher = nullptr,
                       Entries entries = Entries::kStored);

// The walk of a source folder for its archive: names that are not valid
// UTF-8 and files too large for an entry are refused as they are listed,
// with the archive's own errors.
stats::TreeOptions archive_tree_options(const std::string& src_folder,
                                        std::vector<std::string> exclude = {});

// zip_tree of `src_folder` listed whole first: a folder that cannot be
// walked fails before anything is written.
std::uint64_t zip_dir(const std::string& src_folder, const std::string& archive_path,
                      ui::Reporter& reporter, ArchiveWatcher* watcher = nullptr,
                      Entries entries = Entries::kStored);

// The size zip_tree() gives the archive of `tree` if the files do not
// change meanwhile; nothing when the archive needs ZIP64 records (4 GiB or
// 65,535 entries), which only a bound is told for, and for deflated entries,
// whose size is known once they are written: their bound holds every file
// deflated at its worst, and `expected` what source text usually takes.
struct ArchiveLayout {
  std::optional<std::uint64_t> size;
  std::uint64_t bound = 0;     // at least the size
  std::uint64_t expected = 0;  // the size, or what the archive is likely to take
};
ArchiveLayout archive_layout(const stats::Tree& tree, Entries entries = Entries::kStored);

// The size of the archive of `src_folder` (listed whole), or nothing where
// the walk fails or ZIP64 records are needed. A name that is not valid
// UTF-8 and a file too large for an entry fail it with the archive's error.
std::optional<std::uint64_t> predict_archive_size(const std::string& src_folder);

// Fails with a clear error when the entry names of `src_folder` would be
// absolute or hold a ".." component (whoever unpacks the archive would get
// files outside the folder they unpack it in).
void check_entry_names(const std::string& src_folder);

namespace zip_detail {

// The entry name of `walked` (a path met by the walk of `root`): the path
// relative to the parent of `root`, as a path library would strip that
// parent component by component.
std::string relative_name(std::string_view root, std::string_view walked);

// The error text for a relative path that is not valid UTF-8: the path in
// double quotes, invalid bytes as \xHH, then " Is a Non UTF-8 Path".
std::string non_utf8_message(std::string_view relative);

// The MS-DOS date (high 16 bits) and time (low 16 bits) of a UTC moment;
// 1980-01-01 00:00:00 when the moment cannot be expressed.
std::uint32_t dos_date_time(std::time_t utc);

// Rewrites the made-by system of every central-directory record of the
// archive at `path` to Unix (the ZIP writer drops it for entries that need
// ZIP64 offsets, beyond 4 GiB). Returns the number of records changed.
std::size_t restore_unix_made_by(const std::string& path);
std::size_t restore_unix_made_by(int fd);

// Adds the ZIP64 end of central directory record and its locator before the
// end record when the entry count (65,535 or more), the directory's size or
// its offset do not fit the end record, and sets the end record's fields to
// their "see ZIP64" values. minizip writes these only for offsets beyond
// 4 GiB. Returns whether the records were added.
bool add_zip64_end_records(int fd);

}  // namespace zip_detail

}  // namespace vorbix::io
