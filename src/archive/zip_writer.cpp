// The deposit archive: archive::zip_dir over minizip.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/regular_file.hpp"
#include "archive/little_endian.hpp"
#include "archive/deflate.hpp"
#include "archive/zip_pieces.hpp"
#include "archive/zip_direct.hpp"
#include "archive/zip_output.hpp"
#include "archive/zip_writer.hpp"
#include "inventory/csv.hpp"
#include "inventory/tree.hpp"
#include "inventory/walk.hpp"
#include "ui/reporter.hpp"

namespace vorbix::archive {

void check_entry_names(const std::string& src_folder) {
  const std::string name = zip_detail::relative_name(src_folder, src_folder);
  bool unsafe = name.starts_with('/');
  for (std::size_t i = 0; !unsafe && i <= name.size();) {
    std::size_t end = name.find('/', i);
    if (end == std::string::npos) end = name.size();
    unsafe = name.compare(i, end - i, "..") == 0;
    i = end + 1;
  }
  if (unsafe) {
    throw Error(fmt::format(
        "Source folder '{}' would give archive entries outside the folder they are unpacked in "
        "(a name that is absolute or holds \"..\"); give the folder by a path without \"..\"",
        util::lossy_utf8(src_folder)));
  }
}

inventory::TreeOptions archive_tree_options(const std::string& src_folder,
                                        std::vector<std::string> exclude) {
  inventory::TreeOptions options;
  options.exclude = std::move(exclude);
  options.vet = [root = src_folder](const std::string& path, bool, std::uint64_t size) {
    const std::string name = zip_detail::relative_name(root, path);
    if (!util::is_valid_utf8(name)) throw Error(zip_detail::non_utf8_message(name));
    if (size > zip_detail::kMaxEntrySize) throw Error(zip_detail::kTooLargeMessage);
    // An entry's name has a 16-bit length.
    if (name.size() > 0xFFFF) {
      throw Error(fmt::format("De naam van '{}' is te lang voor een archiefitem ({} bytes, "
                              "hoogstens 65535)",
                              util::shown(path), name.size()));
    }
  };
  return options;
}

std::uint64_t zip_tree(const inventory::Tree& tree, const std::string& archive_path,
                       ui::Reporter& reporter, ArchiveWatcher* watcher, Entries entries) {
  if (tree.error) std::rethrow_exception(tree.error);
  check_entry_names(tree.root);
  ui::Task progress =
      reporter.task(std::string(ui::steps::kZipping), "bestanden", true, tree.files.size(), tree.bytes);
  // The records are written here while the archive cannot reach 4 GiB;
  // minizip writes the ZIP64 fields of a larger one.
  std::optional<zip_detail::DirectZipWriter> direct;
  std::optional<zip_detail::ZipWriter> minizip;
  if (archive_layout(tree, entries).bound < kSeeZip64 && util::absent_or_regular(archive_path)) {
    direct.emplace(archive_path, watcher);
  } else {
    minizip.emplace(archive_path, watcher);
  }
  zip_detail::EntryWriter& writer =
      direct ? static_cast<zip_detail::EntryWriter&>(*direct) : *minizip;
  const std::uint32_t when = zip_detail::dos_date_time(std::time(nullptr));
  const std::uint64_t total =
      zip_detail::archive_files(tree, writer, when, reporter, progress, watcher, entries);
  writer.finish();
  return total;
}

std::uint64_t zip_dir(const std::string& src_folder, const std::string& archive_path,
                      ui::Reporter& reporter, ArchiveWatcher* watcher, Entries entries) {
  check_entry_names(src_folder);
  const inventory::Tree tree = inventory::list_tree(AT_FDCWD, src_folder, archive_tree_options(src_folder));
  return zip_tree(tree, archive_path, reporter, watcher, entries);
}

ArchiveLayout archive_layout(const inventory::Tree& tree, Entries entries) {
  // Each entry takes a local header (30 bytes and its name) before its
  // contents and a central-directory record (46 bytes and its name); the
  // end record takes 22. From 65,535 entries on, the ZIP64 end record (56)
  // and its locator (20) stand before it. Entries that start past 4 GiB get
  // ZIP64 offsets, whose exact layout is left to the writer: for those
  // archives only a bound is told. A deflated entry is bound by its file
  // deflated at its worst.
  ArchiveLayout layout;
  std::uint64_t contents = 0, directory = 0, headers = 0;
  for (const std::size_t i : tree.files) {
    const inventory::TreeEvent& ev = tree.events[i];
    const std::uint64_t name = zip_detail::relative_name(tree.root, tree.path_of(ev)).size();
    headers += kLocalHeader + name;
    contents += entries == Entries::kDeflated ? deflated_bound(ev.size) : ev.size;
    directory += kCentralHeader + name;
  }
  const std::uint64_t entry_count = tree.files.size();
  const std::uint64_t zip64_end = kEnd64Record + kLocator;
  layout.bound = headers + contents + directory + entry_count * 64 + kEndRecord + zip64_end;
  if (entries == Entries::kStored && headers + contents + directory < kSeeZip64) {
    layout.size = headers + contents + directory + kEndRecord + (entry_count < 0xFFFF ? 0 : zip64_end);
    layout.bound = *layout.size;
  }
  // Source text deflates to about a quarter of its size.
  layout.expected = entries == Entries::kStored
                        ? layout.bound
                        : headers + directory + kEndRecord + tree.bytes / 4;
  return layout;
}

std::optional<std::uint64_t> predict_archive_size(const std::string& src_folder) {
  const inventory::Tree tree = inventory::list_tree(AT_FDCWD, src_folder, archive_tree_options(src_folder));
  if (tree.error) {
    // A name or a file the archive refuses is refused before it is started.
    try {
      std::rethrow_exception(tree.error);
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }
  return archive_layout(tree).size;
}

}  // namespace vorbix::archive
