#include "archive/zip_direct.hpp"

#include <algorithm>
#include <span>

#include <zlib.h>

#include "archive/little_endian.hpp"
#include "archive/zip_records.hpp"
#include "util/error.hpp"

namespace vorbix::archive::zip_detail {

namespace {

// Written 256 KiB at a time: few calls, and the container's sealing, which
// reads what is final, trails the archive by little. (Writes of several MiB
// made the kernel's page cache take large folios, whose clearing cost more
// system time than the calls saved.)
constexpr std::size_t kBuffer = std::size_t{256} << 10;

// Where the CRC-32 and the two sizes stand in a local header.
constexpr std::size_t kLocalCrcAt = 14;

bool is_ascii(const std::string& name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint32_t fits32(std::uint64_t value) {
  if (value >= kSeeZip64) throw Error(kTooLargeMessage);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

DirectZipWriter::DirectZipWriter(const std::string& path, ArchiveWatcher* watcher)
    : file_(path), watcher_(watcher) {
  buffer_.reserve(kBuffer);
  if (watcher_) watcher_->started(file_.fd());
}

void DirectZipWriter::open(const std::string& name, std::uint32_t dos_date_time,
                           std::uint16_t method, std::uint16_t flags) {
  name_ = name;
  when_ = dos_date_time;
  method_ = method;
  flags_ = static_cast<std::uint16_t>(flags | (is_ascii(name) ? 0 : kFlagUtf8));
  header_at_ = end();
  (void)fits32(header_at_);
  std::uint8_t header[kLocalHeader] = {};
  put32(header, kLocalSig);
  put16(header + 4, kVersionNeeded);
  put16(header + 6, flags_);
  put16(header + 8, method_);
  put32(header + 10, when_);
  // CRC-32 and sizes (bytes 14 to 25) follow when the entry is closed.
  put16(header + 26, static_cast<std::uint16_t>(name.size()));
  write(header, sizeof header);
  write(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  data_ = 0;  // the entry's own bytes start here
}

void DirectZipWriter::open_stored_entry(const std::string& name, std::uint32_t dos_date_time) {
  open(name, dos_date_time, 0, 0);
}

void DirectZipWriter::open_deflated_entry(const std::string& name, std::uint32_t dos_date_time,
                                          int level) {
  // The general-purpose bits 1 and 2 tell the level deflate ran at.
  std::uint16_t flags = 0;
  if (level == 8 || level == 9) flags = 2;
  if (level == 2) flags = 4;
  if (level == 1) flags = 6;
  open(name, dos_date_time, Z_DEFLATED, flags);
}

void DirectZipWriter::write(const std::uint8_t* data, std::size_t n) {
  data_ += n;
  if (buffer_.size() + n > kBuffer) flush();
  if (n >= kBuffer) {
    file_.write(std::span(data, n));
    flushed_ += n;
    return;
  }
  buffer_.insert(buffer_.end(), data, data + n);
}

void DirectZipWriter::flush() {
  if (buffer_.empty()) return;
  file_.write(std::span<const std::uint8_t>(buffer_));
  flushed_ += buffer_.size();
  buffer_.clear();
}

std::uint64_t DirectZipWriter::close_raw_entry(std::uint64_t size, std::uint32_t crc) {
  const std::uint64_t entry_end = end();
  std::uint8_t sums[12];
  put32(sums, crc);
  put32(sums + 4, fits32(data_));
  put32(sums + 8, fits32(size));
  (void)fits32(entry_end);
  const std::uint64_t at = header_at_ + kLocalCrcAt;
  if (at >= flushed_) {
    std::copy(sums, sums + sizeof sums, buffer_.begin() + static_cast<std::ptrdiff_t>(at - flushed_));
  } else {
    // Only an entry larger than the buffer has its header in the file already.
    file_.write_at(at, std::span<const std::uint8_t>(sums, sizeof sums));
  }

  std::uint8_t record[kCentralHeader] = {};
  put32(record, kCentralSig);
  put16(record + 4, kMadeByUnix);
  put16(record + 6, kVersionNeeded);
  put16(record + 8, flags_);
  put16(record + 10, method_);
  put32(record + 12, when_);
  std::copy(sums, sums + sizeof sums, record + 16);
  put16(record + 28, static_cast<std::uint16_t>(name_.size()));
  // No extra field, comment, disk number or internal attributes.
  put32(record + 38, kModeRegular0755 << 16);
  put32(record + 42, static_cast<std::uint32_t>(header_at_));
  directory_.insert(directory_.end(), record, record + sizeof record);
  directory_.insert(directory_.end(), name_.begin(), name_.end());
  ++entries_;
  // Everything in the file is final now: headers are completed before the
  // bytes after them are written out, or in place.
  if (watcher_) watcher_->settled(flushed_);
  return entry_end;
}

void DirectZipWriter::finish() {
  const std::uint64_t directory_at = end();
  std::uint8_t record[kEndRecord] = {};
  put32(record, kEndSig);
  const auto count = static_cast<std::uint16_t>(std::min<std::uint64_t>(entries_, 0xFFFF));
  put16(record + 8, count);
  put16(record + 10, count);
  put32(record + 12, fits32(directory_.size()));
  put32(record + 16, fits32(directory_at));
  (void)fits32(directory_at + directory_.size());
  flush();
  file_.write(std::span<const std::uint8_t>(directory_));
  file_.write(std::span<const std::uint8_t>(record, sizeof record));
  // 65,535 entries or more need the ZIP64 end records.
  add_zip64_end_records(file_.fd());
  file_.commit();
}

}  // namespace vorbix::archive::zip_detail
