/*
 * Opens a path without blocking, checks its type on the open descriptor, and can read a small file
 * whole. open_regular turns the three outcomes of open_for_reading (failure, empty descriptor,
 * open descriptor) into an exception or an Fd, and read_small_file builds on that, wiping its
 * buffer when it is outgrown or reading fails. absent_or_regular stands apart and looks by path
 * only.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include <fmt/format.h>

namespace vorbix::util {

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "een named pipe";
  if (S_ISSOCK(mode)) return "een socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "een apparaat";
  return "een ander soort bestand";
}

std::string limit_text(std::size_t limit) {
  // 1048576 gives "1 MiB"; 1500000 is not whole MiB and gives "1500000 bytes".
  if (limit % (1u << 20) == 0) return fmt::format("{} MiB", limit >> 20);
  return fmt::format("{} bytes", limit);
}

void wipe(std::string& text) noexcept { ::explicit_bzero(text.data(), text.size()); }

}  // namespace

NotRegularFile::NotRegularFile(std::string_view path, std::string_view kind)
    : Error(fmt::format("'{}' is geen gewoon bestand maar {}", lossy_utf8(path), kind)),
      reason_(fmt::format("geen gewoon bestand maar {}", kind)) {}

bool open_for_reading(Resolver& at, const std::string& path, Fd& fd, struct stat& st) {
  Fd opened(at.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened || ::fstat(opened.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    fd = Fd();
    return true;
  }
  const int flags = ::fcntl(opened.get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  fd = std::move(opened);
  return true;
}

bool absent_or_regular(const std::string& path) {
  struct stat st{};
  // Links are followed, so a link to nothing counts as absent; an error other than ENOENT gives
  // false.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

Fd open_regular(const std::string& path) {
  Resolver at;
  Fd fd;
  struct stat st{};
  if (!open_for_reading(at, path, fd, st)) throw_last_os_error();
  // Has to precede the test of fd, which is empty for a folder too.
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR);
  if (!fd) throw NotRegularFile(path, kind_of(st.st_mode));
  return fd;
}

std::string read_small_file(const std::string& path, std::string_view what, std::size_t limit) {
  const Fd fd = open_regular(path);
  const auto too_large = [&] {
    return Error(fmt::format("'{}' is te groot voor {} (meer dan {})", lossy_utf8(path), what,
                             limit_text(limit)));
  };
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw_last_os_error();
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw too_large();
  // Room for the file as it was looked at and a byte more, which shows
  // whether it grew; read straight into the text, so no copy of it is left
  // behind but those wiped here.
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1, '\0');
  std::size_t length = 0;
  try {
    for (;;) {
      // For a 100-byte file the buffer is 101: once 100 are read, the next read gives 0 and ends
      // the loop. If the file grew, the buffer fills and doubles, up to limit + 1 bytes; filling
      // that proves it too large.
      if (length == text.size()) {
        if (length > limit) throw too_large();
        std::string bigger(std::min(text.size() * 2, limit + 1), '\0');
        std::memcpy(bigger.data(), text.data(), length);
        // Must come before the swap, after which bigger holds the old buffer and frees it as it
        // is.
        wipe(text);
        text.swap(bigger);
      }
      const std::size_t n = read_some(
          fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()) + length, text.size() - length));
      if (n == 0) break;
      length += n;
    }
    if (length > limit) throw too_large();
  } catch (...) {
    wipe(text);
    throw;
  }
  text.resize(length);
  return text;
}

}  // namespace vorbix::util
