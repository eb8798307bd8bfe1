// The sources of md5_lanes' streams: a file (by name, or open), a range of
// an open file, bytes in memory.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "crypto/consume.hpp"
#include "crypto/md5_lanes.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::crypto {

namespace {

// Each source hands out its bytes through next(), and an empty span means that none are left. The
// file-backed ones fill one buffer of their own with at most kConsumeChunk bytes a call, so a span
// holds only until the next call or the source's end; the in-memory ones give everything in one
// span. The functions at the end wrap each class as an Md5Source.
class FileSource final : public Md5Source {
 public:
  explicit FileSource(util::Fd fd)
      : fd_(std::move(fd)), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kConsumeChunk)) {}
  std::span<const std::uint8_t> next() override {
    return {buffer_.get(), util::read_some(fd_.get(), {buffer_.get(), kConsumeChunk})};
  }

 private:
  util::Fd fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// A file's bytes from a descriptor already open, counted as they are read.
class CountedFileSource final : public Md5Source {
 public:
  CountedFileSource(util::Fd fd, std::uint64_t* bytes)
      : fd_(std::move(fd)), bytes_(bytes),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kConsumeChunk)) {}
  std::span<const std::uint8_t> next() override {
    const std::size_t n = util::read_some(fd_.get(), {buffer_.get(), kConsumeChunk});
    // Added to, not set: a count the caller has already begun goes on. Null means no count is
    // wanted; otherwise the counter must outlive the source.
    if (bytes_) *bytes_ += n;
    return {buffer_.get(), n};
  }

 private:
  util::Fd fd_;
  std::uint64_t* bytes_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// `size` bytes of a file from `offset` on, read with pread.
class RangeSource final : public Md5Source {
 public:
  RangeSource(int fd, std::uint64_t offset, std::uint64_t size)
      : fd_(fd), at_(offset), left_(size),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kConsumeChunk)) {}
  std::span<const std::uint8_t> next() override {
    if (left_ == 0) return {};
    // The smaller is taken in 64 bits, before the narrowing to size_t. A range of two and a half
    // chunks comes as two full pieces and a half one, then the empty span.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kConsumeChunk));
    const std::size_t n = util::read_full_at(fd_, {buffer_.get(), want}, at_);
    // Without this, a file that ends inside the range would get a digest of fewer bytes than asked
    // for.
    if (n != want) throw Error("Unexpected end of the file being hashed");
    at_ += n;
    left_ -= n;
    return {buffer_.get(), n};
  }

 private:
  // Borrowed, not closed here: the caller keeps it open while the source reads.
  int fd_;
  std::uint64_t at_;
  std::uint64_t left_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// Bytes the source owns, handed over whole.
class OwnedSource final : public Md5Source {
 public:
  explicit OwnedSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> next() override {
    // A flag instead of emptying the string, since the span given out still points into it.
    if (given_) return {};
    given_ = true;
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::string bytes_;
  bool given_ = false;
};

class MemorySource final : public Md5Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // The exchange leaves an empty span behind, which ends the next call. The bytes stay the
  // caller's and must outlive the source.
  std::span<const std::uint8_t> next() override { return std::exchange(bytes_, {}); }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<Md5Source> md5_file_source(const std::string& path) {
  return md5_file_source_at(AT_FDCWD, path);
}

std::unique_ptr<Md5Source> md5_file_source_at(int dir_fd, const std::string& path,
                                              std::string_view shown) {
  // A relative `path` starts from `dir_fd`; an absolute one ignores it.
  util::Fd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw Error(fmt::format("Checksum of '{}' failed: {}", shown.empty() ? std::string_view(path) : shown,
                            std::error_code(errno, std::generic_category()).message()));
  }
  return std::make_unique<FileSource>(std::move(fd));
}

std::unique_ptr<Md5Source> md5_fd_source(util::Fd fd, std::uint64_t* bytes) {
  return std::make_unique<CountedFileSource>(std::move(fd), bytes);
}

std::unique_ptr<Md5Source> md5_range_source(int fd, std::uint64_t offset, std::uint64_t size) {
  return std::make_unique<RangeSource>(fd, offset, size);
}

std::unique_ptr<Md5Source> md5_owned_source(std::string bytes) {
  return std::make_unique<OwnedSource>(std::move(bytes));
}

std::unique_ptr<Md5Source> md5_memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

}  // namespace vorbix::crypto
