// The archive's file as entries are added to it: what both of its writers
// offer the archiver (the records written here, or by minizip where the
// archive may grow past 4 GiB and needs ZIP64 fields), and the minizip one.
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

namespace vorbix::archive::zip_detail {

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
void for_each_entry(const inventory::Tree& tree, ui::Reporter& reporter,
                    const std::function<void(std::size_t k, const std::string& path)>& file);

// Made by Unix (ZIP 2.0), mode 0100755, names flagged as UTF-8 when they
// are not ASCII: every entry's settings.
inline constexpr std::uint16_t kMadeByUnix = (3u << 8) | 20u;
inline constexpr std::uint16_t kVersionNeeded = 20;
inline constexpr std::uint32_t kModeRegular0755 = 0100755u;
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;

// The archive's file, entry by entry: finish() ends the archive with its
// central directory and puts the file in place; dropped unfinished (a
// failure), a writer leaves the target as it was: an earlier archive is
// never replaced by part of a new one. The watcher learns of the file and
// of its bytes that are final as ArchiveWatcher says.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  // A stored entry, or a deflated one (deflated at `level` elsewhere): the
  // entry's bytes are given to write() as they are, and its CRC-32 (taken
  // elsewhere too) to close_raw_entry().
  virtual void open_stored_entry(const std::string& name, std::uint32_t dos_date_time) = 0;
  virtual void open_deflated_entry(const std::string& name, std::uint32_t dos_date_time,
                                   int level) = 0;
  virtual void write(const std::uint8_t* data, std::size_t n) = 0;
  // Returns the archive's size: where the entry's data ends.
  virtual std::uint64_t close_raw_entry(std::uint64_t size, std::uint32_t crc) = 0;
  virtual void finish() = 0;
};

// The writer over minizip, for archives of any size.
class ZipWriter final : public EntryWriter {
 public:
  ZipWriter(const std::string& path, ArchiveWatcher* watcher);
  ~ZipWriter() override;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void open_stored_entry(const std::string& name, std::uint32_t dos_date_time) override;
  void open_deflated_entry(const std::string& name, std::uint32_t dos_date_time,
                           int level) override;
  void write(const std::uint8_t* data, std::size_t n) override;
  std::uint64_t close_raw_entry(std::uint64_t size, std::uint32_t crc) override;
  void finish() override;

 private:
  void open(const std::string& name, std::uint32_t dos_date_time, int method, int level, int raw);
  std::uint64_t settle();

  util::AtomicFile file_;
  int fd_ = -1;
  zipFile zip_ = nullptr;
  ArchiveWatcher* watcher_;
  std::uint64_t written_ = 0;  // entry bytes handed to minizip
  std::uint64_t behind_ = 0;   // written_ at the last write-behind request
};

}  // namespace vorbix::archive::zip_detail
