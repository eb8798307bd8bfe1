#include "util/uncached_appender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/error.hpp"

namespace vorbix::util {

namespace {

// Blocks of 4 KiB, in memory and in the file, satisfy the devices' own
// alignments (512 bytes or 4 KiB); a megabyte is gathered per write.
constexpr std::size_t kAlign = 4096;
constexpr std::size_t kStage = std::size_t{1} << 20;

}  // namespace

UncachedAppender::UncachedAppender(AtomicFile& file) : file_(file) {
  if (file.direct()) return;
  const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
  Fd fd(::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
  if (!fd) return;  // refused: the writes go through the cache
  // The same file, reached again (nothing else can have its place: it is
  // the open descriptor's own).
  struct stat a{}, b{};
  if (::fstat(fd.get(), &a) != 0 || ::fstat(file.fd(), &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    return;
  }
  stage_ = static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, kStage));
  if (!stage_) return;
  direct_ = std::move(fd);
}

UncachedAppender::~UncachedAppender() { std::free(stage_); }

void UncachedAppender::write(std::span<const std::uint8_t> data) {
  if (file_.direct()) {
    // A device or pipe written in place has no positions: written in turn.
    file_.write(data);
    return;
  }
  if (!direct_) {
    file_.write_at(offset_, data);
    offset_ += data.size();
    return;
  }
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kStage - staged_);
    std::memcpy(stage_ + staged_, data.data(), n);
    staged_ += n;
    data = data.subspan(n);
    if (staged_ == kStage) write_blocks(kStage);
  }
}

// Writes the first `n` staged bytes (whole blocks) at their place, and
// keeps the rest staged.
void UncachedAppender::write_blocks(std::size_t n) {
  std::size_t done = 0;
  while (done < n && direct_) {
    const ssize_t w = ::pwrite(direct_.get(), stage_ + done, n - done,
                               static_cast<off_t>(offset_ + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      // This file system opens for O_DIRECT but does not take these writes:
      // the rest goes through the cache.
      if (errno == EINVAL && done % kAlign == 0) {
        direct_ = Fd();
        break;
      }
      throw_last_os_error();
    }
    done += static_cast<std::size_t>(w);
  }
  if (!direct_) {
    // Everything staged from here on, through the cache.
    file_.write_at(offset_ + done, std::span<const std::uint8_t>(stage_ + done, staged_ - done));
    offset_ += staged_;
    staged_ = 0;
    return;
  }
  offset_ += n;
  std::memmove(stage_, stage_ + n, staged_ - n);
  staged_ -= n;
}

void UncachedAppender::finish() {
  if (!direct_ && staged_ == 0) return;
  const std::size_t blocks = staged_ - staged_ % kAlign;
  if (blocks > 0) write_blocks(blocks);
  // The end that does not fill a block.
  if (staged_ > 0) {
    file_.write_at(offset_, std::span<const std::uint8_t>(stage_, staged_));
    offset_ += staged_;
    staged_ = 0;
  }
  direct_ = Fd();
}

}  // namespace vorbix::util
