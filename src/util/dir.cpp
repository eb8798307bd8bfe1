#include "util/dir.hpp"

#include <cerrno>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/error.hpp"

namespace vorbix::dir {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Listing read(const std::string& folder) { return read_at(AT_FDCWD, folder); }

Listing read_at(int base_fd, const std::string& folder) {
  const int fd = ::openat(base_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_last_os_error();
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    throw_os_error(err);
  }
  Listing out;
  struct stat self{};
  if (::fstat(::dirfd(dir.get()), &self) == 0) {
    out.dev = self.st_dev;
    out.ino = self.st_ino;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw_last_os_error();
      return out;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.names.emplace_back(name);
  }
}

}  // namespace vorbix::dir
