// The deposit archive: a ZIP file of a folder, written entry by entry as the
// folder is walked.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "ui/reporter.hpp"

namespace vorbix::io {

// The deposit archive: a ZIP file of every regular file below
// `src_folder`, stored (not compressed), mode 0100755 with Unix made-by, one
// UTC modification time for all entries, names relative to the parent of
// `src_folder`. Reports the item "   Adding directory: {name}" for every folder
// met.
// Returns the number of content bytes archived. On a failure the entries
// completed so far are closed off into a readable archive.
// A source folder whose entries would be named absolutely or with a ".."
// component ("/", "..", "proj/sub/..") is refused before anything is written.
//
// A `watcher` learns the archive's file as soon as it is created (a
// descriptor it may duplicate and read with pread) and, after every entry,
// how many of its first bytes are final: a reader may take those while the
// rest is still written.
class ArchiveWatcher {
 public:
  virtual ~ArchiveWatcher() = default;
  virtual void started(int fd) = 0;
  virtual void settled(std::uint64_t bytes) = 0;
};
//
// What the archive will hold, when known beforehand (ArchiveContents), gives
// the progress its totals.
struct ArchiveContents {
  std::uint64_t files = 0;  // regular files
  std::uint64_t bytes = 0;  // their contents
  bool complete = false;    // the counting walk went through the whole folder
};
std::uint64_t zip_dir(const std::string& src_folder, const std::string& archive_path,
                      ui::Reporter& reporter, ArchiveWatcher* watcher = nullptr,
                      const ArchiveContents* expected = nullptr);

// The size in bytes zip_dir() will give the archive of `src_folder` if the
// folder does not change meanwhile, from one walk that only looks at the
// entries; nothing when the walk meets anything zip_dir() would fail on, or
// the archive needs ZIP64 records (4 GiB or 65,535 entries). A name that is
// not valid UTF-8 and a file too large for an entry fail it with zip_dir()'s
// error, whether a size can be told or not, so that make refuses them before
// it zips anything.
std::optional<std::uint64_t> predict_archive_size(const std::string& src_folder);
// The same, counting the files and their bytes into `contents` (also when
// the archive needs ZIP64) and showing the count on `reporter`'s status.
std::optional<std::uint64_t> predict_archive_size(const std::string& src_folder,
                                                  ui::Reporter& reporter, ArchiveContents& contents);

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
