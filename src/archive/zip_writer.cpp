// The deposit archive: io::zip_dir over minizip.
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
#include "archive/little_endian.hpp"
#include "archive/deflate.hpp"
#include "archive/zip_deflated.hpp"
#include "archive/zip_output.hpp"
#include "archive/zip_writer.hpp"
#include "inventory/csv.hpp"
#include "inventory/tree.hpp"
#include "inventory/walk.hpp"
#include "ui/reporter.hpp"

namespace vorbix::io {


namespace {

// Files are copied into their entries in pieces of this size, so memory
// stays flat whatever the file sizes.
constexpr std::size_t kPiece = 1u << 20;
using zip_detail::kMaxEntrySize;
using zip_detail::kTooLargeMessage;
using zip_detail::ZipWriter;

// Stores the files of a listed tree, each read from the descriptor it was
// opened as, in the tree's order.
class Archiver {
 public:
  Archiver(const stats::Tree& tree, ZipWriter& writer, std::uint32_t when, ui::Reporter& reporter,
           ui::Task& progress, ArchiveWatcher* watcher)
      : tree_(tree), writer_(writer), when_(when), reporter_(reporter), progress_(progress),
        watcher_(watcher), buffer_(kPiece) {}

  std::uint64_t total = 0;

  void run() {
    zip_detail::for_each_entry(tree_, reporter_,
                               [&](std::size_t k, const std::string& path) { add_file(k, path); });
  }

 private:
  void add_file(std::size_t k, const std::string& path) {
    // Opened without blocking, so that a pipe put in the file's place since
    // it was listed is met here, and skipped, instead of waited on.
    fs::Fd fd(at_.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) stats::throw_entry_error(errno, path);
    struct stat before{};
    if (::fstat(fd.get(), &before) != 0) stats::throw_entry_error(errno, path);
    if (!S_ISREG(before.st_mode)) {
      if (watcher_) {
        watcher_->skipped(k, fmt::format("   Skipping: {} (not a file or directory)",
                                         fs::lossy_utf8(path)));
      }
      return;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      stats::throw_entry_error(errno, path);
    }
    // Checked before the entry starts, so that the archive holds only
    // complete entries.
    const auto size = static_cast<std::uint64_t>(before.st_size);
    if (size > kMaxEntrySize) throw Error(kTooLargeMessage);
    writer_.open_entry(zip_detail::relative_name(tree_.root, path), when_);
    // A file that fits the buffer is read into it whole, so that it can be
    // handed on from there; a larger one goes through it piece by piece.
    const bool whole = size <= buffer_.size();
    std::uint64_t written = 0;
    while (written < size) {
      std::uint8_t* at = buffer_.data() + (whole ? written : 0);
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(whole ? size - written : buffer_.size(), size - written));
      std::size_t n = 0;
      try {
        n = fs::read_some(fd.get(), std::span(at, want));
      } catch (const std::system_error& e) {
        stats::throw_entry_error(e.code().value(), path);
      }
      if (n == 0) zip_detail::throw_changed(path);  // cut short while it was read
      writer_.write(at, n);
      written += n;
      progress_.add(0, n);
    }
    // The entry holds the file as it was from its opening to here, or the
    // deposit is refused: a file written meanwhile would be stored as a mix
    // of two versions, a file that never was.
    struct stat after{};
    if (::fstat(fd.get(), &after) != 0) stats::throw_entry_error(errno, path);
    if (zip_detail::changed_between(before, after)) zip_detail::throw_changed(path);
    const std::uint64_t end = writer_.close_entry();
    if (watcher_) {
      watcher_->archived(k, end - written, written,
                         whole ? std::span<const std::uint8_t>(buffer_.data(), written)
                               : std::span<const std::uint8_t>());
    }
    progress_.add(1, 0);
    total += written;
  }

  const stats::Tree& tree_;
  dir::Resolver at_;  // paths of any length
  ZipWriter& writer_;
  std::uint32_t when_;
  ui::Reporter& reporter_;
  ui::Task& progress_;
  ArchiveWatcher* watcher_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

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
        fs::lossy_utf8(src_folder)));
  }
}

stats::TreeOptions archive_tree_options(const std::string& src_folder,
                                        std::vector<std::string> exclude) {
  stats::TreeOptions options;
  options.exclude = std::move(exclude);
  options.vet = [root = src_folder](const std::string& path, bool, std::uint64_t size) {
    const std::string name = zip_detail::relative_name(root, path);
    if (!fs::is_valid_utf8(name)) throw Error(zip_detail::non_utf8_message(name));
    if (size > kMaxEntrySize) throw Error(kTooLargeMessage);
    // An entry's name has a 16-bit length.
    if (name.size() > 0xFFFF) {
      throw Error(fmt::format("De naam van '{}' is te lang voor een archiefitem ({} bytes, "
                              "hoogstens 65535)",
                              path::shown(path), name.size()));
    }
  };
  return options;
}

std::uint64_t zip_tree(const stats::Tree& tree, const std::string& archive_path,
                       ui::Reporter& reporter, ArchiveWatcher* watcher, Entries entries) {
  if (tree.error) std::rethrow_exception(tree.error);
  check_entry_names(tree.root);
  ui::Task progress =
      reporter.task(std::string(ui::steps::kZipping), "bestanden", true, tree.files.size(), tree.bytes);
  ZipWriter writer(archive_path, watcher);
  const std::uint32_t when = zip_detail::dos_date_time(std::time(nullptr));
  std::uint64_t total = 0;
  if (entries == Entries::kDeflated) {
    total = zip_detail::archive_deflated(tree, writer, when, reporter, progress, watcher);
  } else {
    Archiver archiver(tree, writer, when, reporter, progress, watcher);
    archiver.run();
    total = archiver.total;
  }
  writer.finish();
  return total;
}

std::uint64_t zip_dir(const std::string& src_folder, const std::string& archive_path,
                      ui::Reporter& reporter, ArchiveWatcher* watcher, Entries entries) {
  check_entry_names(src_folder);
  const stats::Tree tree = stats::list_tree(AT_FDCWD, src_folder, archive_tree_options(src_folder));
  return zip_tree(tree, archive_path, reporter, watcher, entries);
}

ArchiveLayout archive_layout(const stats::Tree& tree, Entries entries) {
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
    const stats::TreeEvent& ev = tree.events[i];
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
  const stats::Tree tree = stats::list_tree(AT_FDCWD, src_folder, archive_tree_options(src_folder));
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

}  // namespace vorbix::io
