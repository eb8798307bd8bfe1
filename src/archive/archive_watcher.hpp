// What the writer of the deposit archive tells as it goes, and how its
// entries hold the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorbix::archive {

// A `watcher` learns the archive's file as soon as it is created (a
// descriptor it may duplicate and read with pread), after every entry how
// many of its first bytes are final (a reader may take those while the rest
// is still written), and what became of each of the tree's files, by its
// number k among them, in the tree's order.
class ArchiveWatcher {
 public:
  virtual ~ArchiveWatcher() = default;
  virtual void started(int fd) = 0;
  virtual void settled(std::uint64_t bytes) = 0;
  // File k was read as `size` bytes whose checksum (32 lowercase hex
  // digits) is `md5`: the very bytes its entry holds, stored or deflated.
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
  // files in pieces side by side (archive/deflate.hpp).
  // Either way each file is read once, its checksum taken from the bytes
  // its entry holds (ArchiveWatcher::hashed), and a file whose size is no
  // longer the listed one is taken as changed.
  kDeflated,
};

}  // namespace vorbix::archive
