#include "util/dir.hpp"

#include <cerrno>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

#include "util/error.hpp"

namespace vorbix::dir {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Listing read(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) throw_last_os_error();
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
