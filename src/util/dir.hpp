// Reading a folder's entries, and reaching paths of any length.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/fs.hpp"

namespace vorbix::util {

struct Listing {
  std::vector<std::string> names;  // in the order the system lists them, without "." and ".."
  // The kind of each name as the listing tells it (DT_DIR, DT_REG, DT_LNK,
  // ...; DT_UNKNOWN where the file system does not say).
  std::vector<unsigned char> types;
  std::uint64_t dev = 0;           // the folder's own device and inode, 0 when unknown
  std::uint64_t ino = 0;
};

// The system refuses a path of PATH_MAX bytes or more (ENAMETOOLONG), however
// deep the file system lets folders nest. A Resolver reaches such a path
// through open folders: it opens the folders along the path a piece at a
// time, each piece well below the limit, and hands out the last folder with
// the rest of the path. It keeps the folders of the last long path open, so
// that the paths that follow in the same folder cost no opening; they are
// few (one per 3 KiB of path). A shorter path passes through untouched.
// One Resolver serves one thread.
class Resolver {
 public:
  explicit Resolver(int base_fd = AT_FDCWD) noexcept : base_(base_fd) {}

  // A path the system takes: `path` relative to the open folder `fd`.
  struct At {
    int fd;
    const char* path;  // points into the path resolved
  };
  // `path` as seen from the base folder; false with errno set when a folder
  // along it cannot be opened. The result is valid while `path` is and until
  // the next call.
  bool resolve(const std::string& path, At& at);

  // fstatat(), openat(): -1 with errno set on failure.
  int stat(const std::string& path, struct stat& st, int flags = 0);
  int open(const std::string& path, int flags);

 private:
  struct Anchor {
    std::size_t end;  // the folder is the path's first `end` bytes
    Fd fd;
  };
  int base_;
  std::string anchored_;  // the path the anchors were opened for
  std::vector<Anchor> anchors_;
};

// An entry a process keeps in a folder for its own use while it runs (make's
// lock file in its output folder): while a HiddenEntry lives, every listing
// of that folder (read_folder, read_folder_at) leaves the name out, so that a walk of a tree
// that holds the folder neither archives nor inventories it. The folder is
// told by its device and inode, whatever path reaches it.
class HiddenEntry {
 public:
  HiddenEntry(std::uint64_t folder_dev, std::uint64_t folder_ino, std::string name);
  ~HiddenEntry();
  HiddenEntry(const HiddenEntry&) = delete;
  HiddenEntry& operator=(const HiddenEntry&) = delete;

 private:
  std::uint64_t dev_, ino_;
  std::string name_;
};

// The folder is read whole and closed before the call returns, so that a walk
// of a deep tree does not hold one descriptor per level. Throws the system's
// error when the folder cannot be opened or read.
Listing read_folder(const std::string& folder);
// The same for `folder` taken relative to the open folder `base_fd` (an
// absolute `folder` ignores it; AT_FDCWD means the working folder).
Listing read_folder_at(int base_fd, const std::string& folder);
// The same for a folder of any length, through `resolver`.
Listing read_folder_at(Resolver& resolver, const std::string& folder);

}  // namespace vorbix::util
