/*
 * Lets a reader take archive bytes at the offsets it needs while the archive goes by once in
 * order. StreamedArchive is a ring buffer between two threads: push fills it, read_at and
 * done_before move its start on to make room, and close and finish release a side that is still
 * waiting. ArchiveBytes reads one file for two uses: ahead keeps what it reads, and next takes
 * those ranges from memory and the rest from the file. In both classes a mutex guards the
 * positions and the buffered bytes.
 */
#include "archive/byte_sources.hpp"

#include <algorithm>
#include <iterator>

#include <sodium.h>

namespace vorbix::io {

// sodium_memzero is used because a compiler may drop a plain memset of memory that is about to be
// freed.
StreamedArchive::~StreamedArchive() { sodium_memzero(window_.data(), window_.size()); }

std::size_t StreamedArchive::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::unique_lock lock(mutex_);
  // A read is served from the window only if it fits in kWindow bytes from start_. push can fill
  // exactly that far, so the wait below can be met without start_ having to move again.
  if (offset < start_ || offset + buf.size() > start_ + kWindow || buf.size() > kWindow) {
    lock.unlock();
    return elsewhere_(offset, buf);
  }
  // Reads within an entry go forward: what lies before this one, short of
  // where the later entries start, is let go.
  start_ = std::max(start_, std::min({offset, next_, end_}));
  changed_.notify_all();  // room for the pushing thread
  const std::uint64_t want = std::min<std::uint64_t>(offset + buf.size(), size_);
  // After close the wait ends even if the bytes never came; until then stops at end_ and the read
  // is short, or 0.
  changed_.wait(lock, [&] { return end_ >= want || closed_; });
  const std::uint64_t until = std::min(want, end_);
  std::size_t n = 0;
  for (std::uint64_t at = offset; at < until;) {
    // Offset `at` lives at index at % kWindow, so a read may wrap: 20 bytes at 8388600 copy 8 from
    // the window's end, then 12 from index 0.
    const auto from = static_cast<std::size_t>(at % kWindow);
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(until - at, kWindow - from));
    std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(from), piece,
                buf.begin() + static_cast<std::ptrdiff_t>(n));
    n += piece;
    at += piece;
  }
  return n;
}

void StreamedArchive::done_before(std::uint64_t offset, std::uint64_t next) {
  {
    std::lock_guard lock(mutex_);
    // start_ never passes end_, or the unsigned end_ - start_ in push would wrap round and look
    // like a full window.
    start_ = std::max(start_, std::min(offset, end_));
    next_ = next;
  }
  changed_.notify_all();
}

void StreamedArchive::push(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || end_ - start_ < kWindow; });
    if (finished_) return;
    const auto from = static_cast<std::size_t>(end_ % kWindow);
    // The piece is bounded by the bytes left, the free room and the distance to the buffer's end,
    // and the wait above ensures it is at least 1.
    const auto piece = std::min({bytes.size(), static_cast<std::size_t>(kWindow - (end_ - start_)),
                                 kWindow - from});
    std::copy_n(bytes.begin(), piece, window_.begin() + static_cast<std::ptrdiff_t>(from));
    end_ += piece;
    bytes = bytes.subspan(piece);
    lock.unlock();
    changed_.notify_all();
  }
}

void StreamedArchive::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// Call it after the last read_at: push then drops its bytes, so a later read could wait until
// close for bytes that never arrive.
void StreamedArchive::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

std::size_t ArchiveBytes::ahead(std::uint64_t offset, std::span<std::uint8_t> buf) {
  {
    std::lock_guard lock(mutex_);
    if (offset < passed_) {
      // Behind the pass (an archive whose entries are not in order): read again.
      return fs::read_full_at(fd_.get(), buf, offset);
    }
    // Within what an earlier read ahead kept (the ZIP64 locator within
    // the end's bytes, the central directory up to the end).
    const std::uint64_t until = std::min<std::uint64_t>(offset + buf.size(), size_);
    for (const Kept& k : kept_) {
      if (k.start <= offset && until <= k.start + k.bytes.size()) {
        // Cut at the end of the archive: 100 bytes asked for at size_ - 22 give 22.
        const auto n = static_cast<std::size_t>(until - std::min(until, offset));
        std::copy_n(k.bytes.begin() + static_cast<std::ptrdiff_t>(offset - k.start), n, buf.begin());
        return n;
      }
    }
  }
  // Read without the lock, so that next can go on with the pass meanwhile.
  const std::size_t n = fs::read_full_at(fd_.get(), buf, offset);
  std::lock_guard lock(mutex_);
  if (kept_bytes_ + n <= ahead_limit_) {
    kept_.push_back({offset, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))});
    kept_bytes_ += n;
  }
  return n;
}

// The caller holds mutex_. With `at` 100, `want` 50 and a kept range 120 to 140, it returns 0 and
// lowers `want` to 20: next reads 20 bytes from the file, copies 20 from the range, then reads the
// last 10.
std::size_t ArchiveBytes::from_kept(std::uint64_t at, std::span<std::uint8_t> out, std::size_t& want) {
  for (const Kept& k : kept_) {
    if (k.start <= at && at < k.start + k.bytes.size()) {
      const auto from = static_cast<std::size_t>(at - k.start);
      want = std::min(want, k.bytes.size() - from);
      std::copy_n(k.bytes.begin() + static_cast<std::ptrdiff_t>(from), want, out.begin());
      return want;
    }
    if (k.start > at) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, k.start - at));
  }
  return 0;
}

std::size_t ArchiveBytes::next(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    const std::uint64_t at = offset + filled;
    std::size_t want = buf.size() - filled;
    std::size_t copied = 0;
    {
      std::lock_guard lock(mutex_);
      // Set before the bytes are taken, so that a read ahead starting behind this point goes to
      // the file.
      passed_ = at;
      copied = from_kept(at, buf.subspan(filled), want);
    }
    if (copied == 0) {
      const std::size_t n = fs::read_full_at(fd_.get(), buf.subspan(filled, want), at);
      filled += n;
      // from_kept has already lowered `want` to the gap before the next kept range, so fewer bytes
      // than that mean the end of the file.
      if (n < want) break;
      continue;
    }
    filled += copied;
  }
  std::lock_guard lock(mutex_);
  passed_ = offset + filled;
  let_go_before(passed_);
  return filled;
}

// The caller holds mutex_. A range that reaches even one byte beyond `offset` stays whole;
// dropping the others lowers kept_bytes_ and so makes room for new reads ahead.
void ArchiveBytes::let_go_before(std::uint64_t offset) {
  // A range the pass has gone past is not read from again: a read ahead
  // behind the pass goes to the file.
  std::erase_if(kept_, [&](const Kept& k) {
    if (k.start + k.bytes.size() > offset) return false;
    kept_bytes_ -= k.bytes.size();
    return true;
  });
}

std::size_t ArchiveBytes::kept_bytes() {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

}  // namespace vorbix::io
