// What the writer of the deposit archive tells as it goes, and how its
// entries hold the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorbix::io {

// A `watcher` learns the archive's file as soon as it is created (a
// descriptor it may duplicate and read with pread), after every entry how
// many of its first bytes are final (a reader may take those while the rest
// is still written), and what became of each of the tree's files, by its
// number k among them.
class ArchiveWatcher {
 public:
  virtual ~ArchiveWatcher() = default;
  virtual void started(int fd) = 0;
  virtual void settled(std::uint64_t bytes) = 0;
  // File k's contents are the archive's bytes [offset, offset + size);
  // `whole` holds them too for a small file (read whole in one buffer), and
  // is empty otherwise. It is valid during the call only.
  virtual void archived(std::size_t k, std::uint64_t offset, std::uint64_t size,
                        std::span<const std::uint8_t> whole) {
    (void)k, (void)offset, (void)size, (void)whole;
  }
  // Deflated entries only (archived() is not called for them): file k was
  // read as `size` bytes whose checksum (32 lowercase hex digits) is `md5`,
  // the very bytes its entry holds deflated.
  virtual void hashed(std::size_t k, std::uint64_t size, std::string md5) {
    (void)k, (void)size, (void)md5;
  }
  // File k was skipped with `line`.
  virtual void skipped(std::size_t k, std::string line) { (void)k, (void)line; }
};

// How the entries hold the files' contents.
enum class Entries {
  kStored,
  // Raw deflate (method 8), the files compressed on every core and large
  // files in pieces side by side (archive/deflate.hpp); each file is read
  // once, its checksum taken from the bytes deflated (ArchiveWatcher::
  // hashed). A file whose size is no longer the listed one is taken as
  // changed.
  kDeflated,
};

}  // namespace vorbix::io
