// Small file-system helpers shared by all modules: an owning file descriptor,
// path joining as the commands expect it, and UTF-8 checks for path texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorbix::util {

// A move-only owner of a file descriptor; closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports a failure as the system's error.
  void close();

 private:
  int fd_ = -1;
};

// Opens `path` for reading; returns an invalid Fd and leaves errno set on failure.
Fd open_read(const std::string& path) noexcept;

// Creates or truncates `path` for writing with mode bits `mode` (before the
// umask); throws the system's error.
Fd create_file(const std::string& path, unsigned mode = 0666);

// Reads up to buf.size() bytes, retrying on EINTR; 0 means end of input.
// Throws the system's error.
std::size_t read_some(int fd, std::span<std::uint8_t> buf);

// Reads until buf is full or the input ends; returns the bytes read.
std::size_t read_full(int fd, std::span<std::uint8_t> buf);

// Writes all of `data`; throws the system's error.
void write_all(int fd, std::span<const std::uint8_t> data);
void write_all(int fd, std::string_view data);

// The same at a position of a file, leaving its offset alone (pread and
// pwrite), so that several threads may share one descriptor.
std::size_t read_full_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);
void write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// Asks the system to start writing the file's changed pages from `offset`
// on (`length` bytes, 0: to the end) to its disk, without waiting for them.
// A later fsync() then finds little left, while the disk has worked beside
// the caller. Only a hint: where the file system cannot, nothing happens.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// Bytes written between two start_writeback() calls of a long sequential write.
inline constexpr std::uint64_t kWriteBehindStep = 8u << 20;

// Joins a folder and a name the way a path join does: a "/" is inserted only
// when the folder does not already end in one, an empty folder yields the name
// alone and an absolute name replaces the folder.
std::string join(std::string_view folder, std::string_view name);

bool is_valid_utf8(std::string_view text) noexcept;

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The last component of a path ("" when the path ends in "/" or has none).
std::string_view file_name(std::string_view path) noexcept;

}  // namespace vorbix::util
