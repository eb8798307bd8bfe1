// Reading a folder's entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorbix::dir {

struct Listing {
  std::vector<std::string> names;  // in the order the system lists them, without "." and ".."
  std::uint64_t dev = 0;           // the folder's own device and inode, 0 when unknown
  std::uint64_t ino = 0;
};

// The folder is read whole and closed before the call returns, so that a walk
// of a deep tree does not hold one descriptor per level. Throws the system's
// error when the folder cannot be opened or read.
Listing read(const std::string& folder);
// The same for `folder` taken relative to the open folder `base_fd` (an
// absolute `folder` ignores it; AT_FDCWD means the working folder).
Listing read_at(int base_fd, const std::string& folder);

}  // namespace vorbix::dir
