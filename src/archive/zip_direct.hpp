// The archive's records written here, for an archive that stays below
// 4 GiB (no ZIP64 field is needed): the bytes minizip writes for the same
// entries, at a fraction of its calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_watcher.hpp"
#include "archive/zip_output.hpp"
#include "util/atomic_file.hpp"

namespace vorbix::archive::zip_detail {

// Entries are gathered in a buffer and written 256 KiB at a time; an
// entry's header is completed (CRC-32 and sizes) in the buffer, or in the
// file where the entry outgrew the buffer. The central directory grows
// beside, in memory, and is written by finish() with the end record (and
// the ZIP64 end records from 65,535 entries on).
// For a target that is a regular file (or nothing yet), with every offset
// and size of the archive below 4 GiB: anything larger fails with
// kTooLargeMessage.
class DirectZipWriter final : public EntryWriter {
 public:
  DirectZipWriter(const std::string& path, ArchiveWatcher* watcher);
  DirectZipWriter(const DirectZipWriter&) = delete;
  DirectZipWriter& operator=(const DirectZipWriter&) = delete;

  void open_stored_entry(const std::string& name, std::uint32_t dos_date_time) override;
  void open_deflated_entry(const std::string& name, std::uint32_t dos_date_time,
                           int level) override;
  void write(const std::uint8_t* data, std::size_t n) override;
  std::uint64_t close_raw_entry(std::uint64_t size, std::uint32_t crc) override;
  void finish() override;

 private:
  void open(const std::string& name, std::uint32_t dos_date_time, std::uint16_t method,
            std::uint16_t flags);
  void flush();
  std::uint64_t end() const noexcept { return flushed_ + buffer_.size(); }

  util::AtomicFile file_;
  ArchiveWatcher* watcher_;
  std::vector<std::uint8_t> buffer_;     // the archive's bytes after flushed_
  std::uint64_t flushed_ = 0;            // bytes in the file
  std::vector<std::uint8_t> directory_;  // the central directory so far
  std::uint64_t entries_ = 0;
  // The open entry: where its header starts, and its bytes so far.
  std::uint64_t header_at_ = 0;
  std::uint64_t data_ = 0;
  std::string name_;
  std::uint32_t when_ = 0;
  std::uint16_t method_ = 0, flags_ = 0;
};

}  // namespace vorbix::archive::zip_detail
