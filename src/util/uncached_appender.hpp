// Appending a long output past the system's page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/atomic_file.hpp"
#include "util/fs.hpp"

namespace vorbix::util {

// Appends to the temporary file of an AtomicFile (still empty) without
// passing the page cache (O_DIRECT) where its file system allows it: an
// output of gigabytes that nobody reads at once then costs the system no
// cache pages to hand out and clear, only the disk's own time, which the
// commit's sync waits for anyway. The bytes are gathered into aligned
// blocks; the end that does not fill a block goes through the file's own
// descriptor, and so does everything where O_DIRECT is refused (tmpfs, a
// device or pipe written in place, an alignment the device does not take).
// finish() before the file's commit(); a failure is the system's error.
class UncachedAppender {
 public:
  explicit UncachedAppender(AtomicFile& file);
  ~UncachedAppender();
  UncachedAppender(const UncachedAppender&) = delete;
  UncachedAppender& operator=(const UncachedAppender&) = delete;

  void write(std::span<const std::uint8_t> data);
  void finish();
  // Whether the bytes go past the cache (for the tests).
  bool uncached() const noexcept { return static_cast<bool>(direct_); }

 private:
  void write_blocks(std::size_t n);

  AtomicFile& file_;
  Fd direct_;              // the temporary file again, with O_DIRECT
  std::uint8_t* stage_ = nullptr;  // aligned blocks being gathered
  std::size_t staged_ = 0;
  std::uint64_t offset_ = 0;       // where the next bytes go in the file
};

}  // namespace vorbix::util
