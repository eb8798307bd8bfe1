// The archive's file as entries are added to it: the minizip handle on an
// atomic output file, shared by the stored and the deflated archiver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <zip.h>

#include "archive/archive_watcher.hpp"
#include "archive/zip_records.hpp"
#include "inventory/tree.hpp"
#include "ui/reporter.hpp"
#include "util/atomic_file.hpp"

namespace vorbix::io::zip_detail {

// 0xFFFFFFFF in an entry's size fields means "see the ZIP64 field", which
// entries without the large-file marker do not have: the largest file (and
// the largest deflated entry) an entry holds is one byte less.
inline constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFFEu;
inline constexpr const char* kTooLargeMessage = "Large file option has not been set";

// The error of a file that changed while the archive took it:
// "'{path}' veranderde terwijl het depot gemaakt werd; probeer het opnieuw".
[[noreturn]] void throw_changed(const std::string& path);

// Whether a file's metadata after its reading differs from before it: its
// bytes may have changed meanwhile.
bool changed_between(const struct stat& before, const struct stat& after);

// Goes through the tree's events in order: reports "   Adding directory:
// {name}" for every folder and the notes of links that lead outside, and
// calls `file` with each file's number among the files and its path.
void for_each_entry(const stats::Tree& tree, ui::Reporter& reporter,
                    const std::function<void(std::size_t k, const std::string& path)>& file);

// Owns the minizip handle and the archive's file: finish() closes the
// archive with its central directory and puts the file in place; dropped
// unfinished (a failure), it leaves the target as it was: an earlier archive
// is never replaced by part of a new one.
class ZipWriter {
 public:
  ZipWriter(const std::string& path, ArchiveWatcher* watcher);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A stored entry, its contents given to write().
  void open_entry(const std::string& name, std::uint32_t dos_date_time);
  // A deflated entry whose compressed bytes are given to write() as they
  // are (deflated at `level` elsewhere), closed by close_raw_entry().
  void open_deflated_entry(const std::string& name, std::uint32_t dos_date_time, int level);
  void write(const std::uint8_t* data, std::size_t n);
  // Both return the archive's size: where the entry's data ends.
  std::uint64_t close_entry();
  std::uint64_t close_raw_entry(std::uint64_t size, std::uint32_t crc);

  void finish();

 private:
  void open(const std::string& name, std::uint32_t dos_date_time, int method, int level, int raw);
  std::uint64_t settle();

  fs::AtomicFile file_;
  int fd_ = -1;
  zipFile zip_ = nullptr;
  ArchiveWatcher* watcher_;
  std::uint64_t written_ = 0;  // entry bytes handed to minizip
  std::uint64_t behind_ = 0;   // written_ at the last write-behind request
};

}  // namespace vorbix::io::zip_detail
