/*
 * Wraps file descriptors and the system calls on them, and handles paths as raw bytes that may or
 * may not be UTF-8. The read and write loops repeat a call that a signal interrupted and carry on
 * after a short transfer, so a short count from a full read means the input ended. Both UTF-8
 * functions walk the text by utf8_sequence_length; is_valid_utf8 stops at the first bad sequence,
 * where lossy_utf8 replaces it and goes on.
 */
#include "util/fs.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/error.hpp"

namespace vorbix::util {

// Moving an Fd onto itself must do nothing, or it would close the descriptor and then keep its
// number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::close() {
  if (fd_ < 0) return;
  // Ownership is given up before the call, so the destructor cannot close the number a second time
  // when this throws. EINTR counts as closed: Linux has freed the descriptor by then, and a retry
  // could hit one another thread has just opened.
  int fd = release();
  if (::close(fd) != 0 && errno != EINTR) throw_last_os_error();
}

Fd open_read(const std::string& path) noexcept {
  return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

Fd create_file(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_last_os_error();
  return Fd(fd);
}

std::size_t read_some(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_last_os_error();
  }
}

std::size_t read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t total = 0;
  while (total < buf.size()) {
    // The loop condition keeps the span non-empty, so 0 here can only be the end of input.
    std::size_t n = read_some(fd, buf.subspan(total));
    if (n == 0) break;
    total += n;
  }
  return total;
}

void write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view data) {
  write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::size_t read_full_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t total = 0;
  while (total < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + total, buf.size() - total,
                              static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

void write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::string join(std::string_view folder, std::string_view name) {
  if (folder.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(folder);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  // The second byte's range rules out what the lead byte alone cannot: overlong forms after E0 and
  // F0, surrogates after ED, and values above U+10FFFF after F4. C0, C1 and F5 upwards are no lead
  // bytes at all.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

// Length of the maximal prefix of an invalid sequence at the start of `s`
// (always at least 1), so that one replacement character stands for it.
std::size_t invalid_prefix_length(std::string_view s) noexcept {
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4)   ? 4
                                                  : 1;
  std::size_t i = 1;
  // Applies the same ranges as utf8_sequence_length but stops at the first byte that does not fit.
  // For E2 82 41 it returns 2, so one U+FFFD stands for E2 82 and the 'A' is kept; for E0 80 it
  // returns 1, and 80 is replaced separately.
  for (; i < want && i < s.size(); ++i) {
    const auto d = static_cast<unsigned char>(s[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (d < lo || d > hi) break;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  // Pure ASCII, the common case in names, is told by one pass over the bytes,
  // eight at a time.
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  // The mask picks the top bit of each byte, set only in non-ASCII.
  if ((any & 0x8080808080808080ull) == 0) return true;
  while (!text.empty()) {
    // Runs of ASCII pass eight bytes at a time.
    if (text.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data(), sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        text.remove_prefix(sizeof word);
        continue;
      }
    }
    // Takes one sequence, also when the word held ASCII before a later non-ASCII byte or fewer
    // than eight bytes remain.
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(invalid_prefix_length(text));
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string_view file_name(std::string_view path) noexcept {
  auto pos = path.rfind('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// The result is ignored, and the call must not replace fsync(): it flushes neither metadata nor
// the disk's cache.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

}  // namespace vorbix::util
