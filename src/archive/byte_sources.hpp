// Byte sources for the ZIP reader beyond a file of its own: a decrypted
// archive read at any offset, an archive whose bytes stream past in order,
// and an archive file read once front to back while the reader takes its end
// records and central directory ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "archive/zip_reader.hpp"
#include "crypto/vault.hpp"
#include "util/fs.hpp"

namespace vorbix::io {

// The plain archive inside a deposit object, opened chunk by chunk as it is
// read.
class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(crypto::vault::PlainReader& reader) : reader_(reader) {}
  std::uint64_t size() const override { return reader_.plain_size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return reader_.read_at(offset, buf);
  }

 private:
  crypto::vault::PlainReader& reader_;
};

// An archive whose bytes stream past in order (pushed by one thread) for the
// ZIP reader on another. The bytes it may still read are kept in a window of
// a few MiB; a read beyond the window (the end records and the central
// directory, which come first) or before it goes to `elsewhere`. The window
// is wiped when it goes: it may hold plain bytes.
class StreamedArchive final : public ByteSource {
 public:
  using Elsewhere = std::function<std::size_t(std::uint64_t, std::span<std::uint8_t>)>;
  static constexpr std::size_t kWindow = 8u << 20;

  StreamedArchive(std::uint64_t size, Elsewhere elsewhere)
      : size_(size), elsewhere_(std::move(elsewhere)) {}
  ~StreamedArchive() override;
  StreamedArchive(const StreamedArchive&) = delete;
  StreamedArchive& operator=(const StreamedArchive&) = delete;

  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
  void done_before(std::uint64_t offset, std::uint64_t next) override;

  // The next bytes in order; waits while the window is full.
  void push(std::span<const std::uint8_t> bytes);
  // No more bytes come.
  void close();
  // The reader is done: what is pushed from now on is let go.
  void finish();

 private:
  const std::uint64_t size_;
  Elsewhere elsewhere_;
  std::vector<std::uint8_t> window_ = std::vector<std::uint8_t>(kWindow);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t start_ = 0, end_ = 0;  // the bytes in the window
  std::uint64_t next_ = 0;             // where the entries after the current one start
  bool closed_ = false, finished_ = false;
};

// An archive file read once: the bytes the ZIP reader takes ahead of the
// pass (its end records and central directory) are kept for the pass, which
// reads the rest front to back. What is kept ahead is bounded: past
// `ahead_limit` bytes a read ahead is no longer kept and the pass reads
// those bytes from the file once more; what the pass has gone past is let
// go.
class ArchiveBytes {
 public:
  static constexpr std::size_t kAheadLimit = 32u << 20;

  ArchiveBytes(fs::Fd fd, std::uint64_t size, std::size_t ahead_limit = kAheadLimit)
      : fd_(std::move(fd)), size_(size), ahead_limit_(ahead_limit) {}

  // A read ahead of the pass, kept for it while the bound allows.
  std::size_t ahead(std::uint64_t offset, std::span<std::uint8_t> buf);
  // The next bytes front to back, at `offset` (where the last call ended);
  // short only at the end of the file.
  std::size_t next(std::uint64_t offset, std::span<std::uint8_t> buf);
  // The bytes kept for the pass now.
  std::size_t kept_bytes();

 private:
  struct Kept {
    std::uint64_t start;
    std::vector<std::uint8_t> bytes;
  };
  // Copies from what is kept at `at` into `out`, at most `want` bytes;
  // returns how many, 0 when nothing kept holds `at`, and lowers `want` to
  // where the next kept range begins.
  std::size_t from_kept(std::uint64_t at, std::span<std::uint8_t> out, std::size_t& want);
  void let_go_before(std::uint64_t offset);

  fs::Fd fd_;
  std::uint64_t size_;
  std::size_t ahead_limit_;
  std::mutex mutex_;
  std::uint64_t passed_ = 0;
  std::size_t kept_bytes_ = 0;
  std::vector<Kept> kept_;
};

}  // namespace vorbix::io
