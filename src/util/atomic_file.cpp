#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "util/error.hpp"

namespace vorbix::fs {

namespace {

std::atomic<bool> g_unnamed_allowed{true};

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

std::string proc_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// An unnamed file in `folder`, or an invalid Fd when the file system (or a
// missing /proc, through which it gets its name later) does not allow it.
Fd open_unnamed(const std::string& folder, unsigned mode) {
  if (!g_unnamed_allowed.load()) return Fd();
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) {
    // A missing or unwritable folder is the caller's error, as for a named file.
    if (errno == ENOENT || errno == EACCES || errno == ENOTDIR || errno == EROFS) {
      throw_last_os_error();
    }
    return Fd();
  }
  Fd owned(fd);
  if (::access(proc_path(fd).c_str(), F_OK) != 0) return Fd();
  return owned;
}

}  // namespace

namespace atomic_detail {
void allow_unnamed(bool allowed) noexcept { g_unnamed_allowed.store(allowed); }
}  // namespace atomic_detail

std::string temporary_name(const std::string& folder) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{}.vbx{:016x}.tmp", folder, engine());
}

void sync_folder(const std::string& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw_last_os_error();
  // Some file systems cannot sync a folder; their renames are what they are.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) throw_last_os_error();
}

AtomicFile::AtomicFile(std::string target, unsigned mode, ExistingMode existing)
    : target_(resolve_target(target)) {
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
      direct_ = true;
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_last_os_error();
      return;
    }
  }

  // In the target's folder, so that the final link or rename stays within
  // one file system.
  const std::string folder = folder_of(target_);
  folder_ = folder.empty() ? "." : folder;
  fd_ = open_unnamed(folder_, mode);
  if (!fd_) {
    for (int attempt = 0;; ++attempt) {
      temp_ = temporary_name(folder);
      const int fd = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = Fd(fd);
        break;
      }
      if (errno != EEXIST || attempt >= 100) {
        temp_.clear();
        throw_last_os_error();
      }
    }
  }
  unsigned wanted = 0;
  bool change = false;
  if (existing == ExistingMode::kReplace) {
    wanted = mode & 07777;
    change = true;
  } else if (exists) {
    wanted = st.st_mode & 07777;
    change = true;
  }
  if (change && ::fchmod(fd_.get(), wanted) != 0) {
    const int err = errno;
    fd_ = Fd();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    throw_os_error(err);
  }
}

AtomicFile::~AtomicFile() {
  if (committed_ || direct_) return;
  fd_ = Fd();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::write(std::span<const std::uint8_t> data) {
  write_all(fd_.get(), data);
  wrote(data.size());
}

void AtomicFile::write(std::string_view data) {
  write_all(fd_.get(), data);
  wrote(data.size());
}

// A long output is written out to the disk while it grows, so that commit()'s
// sync does not start the whole of it at the end.
void AtomicFile::wrote(std::uint64_t bytes) noexcept {
  appended_ += bytes;
  if (direct_ || appended_ - behind_ < kWriteBehindStep) return;
  start_writeback(fd_.get(), behind_, appended_ - behind_);
  behind_ = appended_;
}

void AtomicFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  write_all_at(fd_.get(), data, offset);
  if (data.size() >= kWriteBehindStep / 8) start_writeback(fd_.get(), offset, data.size());
}

void AtomicFile::commit() {
  if (direct_) {
    fd_.close();
    committed_ = true;
    return;
  }
  if (::fsync(fd_.get()) != 0) throw_last_os_error();
  if (temp_.empty()) {
    // The unnamed file gets the target's name by one link when there is no
    // file there yet; otherwise by a hidden name first, renamed over the
    // target (a link cannot replace a file).
    const std::string self = proc_path(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) throw_last_os_error();
      const std::string folder = folder_of(target_);
      for (int attempt = 0;; ++attempt) {
        temp_ = temporary_name(folder);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        const int err = errno;
        temp_.clear();
        if (err != EEXIST || attempt >= 100) throw_os_error(err);
      }
      if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_last_os_error();
    }
  } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw_last_os_error();
  }
  committed_ = true;
  fd_.close();
  sync_folder(folder_);
}

}  // namespace vorbix::fs
