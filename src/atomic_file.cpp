#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "error.hpp"

namespace vorbix::fs {

namespace {

// The path the data finally goes to: a symbolic link is followed to the file
// it names, as creating the target in place would.
std::string resolve_target(const std::string& target) {
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  char buf[PATH_MAX];
  if (::realpath(target.c_str(), buf)) return buf;
  return target;  // a dangling link: the rename replaces the link itself
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

}  // namespace

AtomicFile::AtomicFile(std::string target, unsigned mode) : target_(resolve_target(target)) {
  struct stat st{};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR);
    if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) throw_last_os_error();
    if (!S_ISREG(st.st_mode)) {
      // Opened without waiting for a reader of a pipe, then made blocking
      // again for the writes.
      const int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) throw_last_os_error();
      fd_ = Fd(fd);
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_last_os_error();
      return;
    }
  }

  // A name nobody else uses, in the target's folder so that the rename stays
  // within one file system: "{folder}.{name}.{random}.tmp".
  const std::string folder = folder_of(target_);
  const std::string name = target_.substr(folder.size());
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    temp_ = fmt::format("{}.{}.{:08x}.tmp", folder, name, rd());
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = Fd(fd);
      break;
    }
    if (errno != EEXIST || attempt >= 100) {
      temp_.clear();
      throw_last_os_error();
    }
  }
  if (exists && S_ISREG(st.st_mode)) {
    if (::fchmod(fd_.get(), st.st_mode & 07777) != 0) {
      const int err = errno;
      fd_ = Fd();
      ::unlink(temp_.c_str());
      throw_os_error(err);
    }
  }
}

AtomicFile::~AtomicFile() {
  if (committed_ || temp_.empty()) return;
  fd_ = Fd();
  ::unlink(temp_.c_str());
}

void AtomicFile::write(std::span<const std::uint8_t> data) { write_all(fd_.get(), data); }

void AtomicFile::write(std::string_view data) { write_all(fd_.get(), data); }

void AtomicFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  write_all_at(fd_.get(), data, offset);
}

void AtomicFile::commit() {
  fd_.close();
  if (!direct() && ::rename(temp_.c_str(), target_.c_str()) != 0) throw_last_os_error();
  committed_ = true;
}

}  // namespace vorbix::fs
