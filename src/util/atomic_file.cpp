#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"

namespace vorbix::util {

namespace {

std::atomic<bool> g_unnamed_allowed{true};

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

std::string proc_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Whether an entry's owner is one whose link, pipe or device an output may
// be written through: the user's own, or root's (root may read every file
// of the user's anyway). Anyone else would read what goes through it.
bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Whether the process may remove entries of others in a folder with the
// sticky bit (CAP_FOWNER; root has it).
bool may_remove_others_entries() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// Whether a file of ours may be renamed over the entry `st` at `path`: in a
// folder with the sticky bit (/tmp, a shared folder of mode 1777) only the
// entry's owner, the folder's owner or a process with CAP_FOWNER may.
bool replaceable(const std::string& path, const struct stat& st) {
  const std::string folder = folder_of(path);
  struct stat dir{};
  // A folder that cannot be looked at fails later with the system's error.
  if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return true;
  if ((dir.st_mode & S_ISVTX) == 0) return true;
  const uid_t self = ::geteuid();
  return st.st_uid == self || dir.st_uid == self || may_remove_others_entries();
}


[[noreturn]] void throw_foreign(const std::string& path, uid_t owner) {
  throw Error(fmt::format(
      "'{}' is van een andere gebruiker ({}) en kan in deze map niet door u vervangen worden; "
      "verwijder het of kies een andere map",
      lossy_utf8(path), owner_name(owner)));
}

void check_writable(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) throw_last_os_error();
}

// What writing an output to `target` does with what is there.
struct Placement {
  std::string path;     // the entry replaced or written into
  bool exists = false;  // something is there, as `st` tells
  struct stat st{};
  bool direct = false;  // written in place: the user's own device or pipe
};

// With `only_owner`, only another user's entry that cannot be replaced
// fails; the system's errors are left to the opening.
Placement place(const std::string& target, ExistingMode existing, bool only_owner) {
  Placement p{target};
  struct stat st{};
  // Nothing there (or nothing that can be looked at: creating the file meets
  // the same error).
  if (::lstat(target.c_str(), &st) != 0) return p;
  if (S_ISLNK(st.st_mode) && existing == ExistingMode::kKeep && trusted_owner(st.st_uid)) {
    // The user's own link is followed to the file it names, as creating the
    // target in place would; a dangling one is replaced itself.
    char buf[PATH_MAX];
    if (!::realpath(target.c_str(), buf)) return p;
    p.path = buf;
    if (::lstat(p.path.c_str(), &st) != 0) return p;
  }
  p.exists = true;
  p.st = st;
  if (S_ISDIR(st.st_mode)) {
    if (only_owner) return p;
    throw_os_error(EISDIR);
  }
  const bool node = !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
  if (node && existing == ExistingMode::kKeep && trusted_owner(st.st_uid)) {
    if (!only_owner) check_writable(p.path);
    p.direct = true;
    return p;
  }
  // Everything else is replaced by a file of ours, never opened.
  if (!replaceable(p.path, st)) throw_foreign(p.path, st.st_uid);
  if (S_ISREG(st.st_mode) && !only_owner) check_writable(p.path);
  return p;
}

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

std::string owner_name(uid_t owner) {
  std::vector<char> buf(16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(owner, &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name) {
    return lossy_utf8(found->pw_name);
  }
  return std::to_string(owner);
}

namespace detail {
void allow_unnamed(bool allowed) noexcept { g_unnamed_allowed.store(allowed); }
}  // namespace detail

std::string temporary_name(const std::string& folder) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{}.vbx{:016x}.tmp", folder, engine());
}

void check_output(const std::string& target, ExistingMode existing) {
  place(target, existing, true);
}

void sync_folder(const std::string& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw_last_os_error();
  // Some file systems cannot sync a folder; their renames are what they are.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) throw_last_os_error();
}

AtomicFile::AtomicFile(std::string target, unsigned mode, ExistingMode existing) {
  const Placement placed = place(target, existing, false);
  target_ = placed.path;
  if (placed.direct) {
    // Opened without waiting for a reader of a pipe, then made blocking
    // again for the writes.
    const int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) throw_last_os_error();
    fd_ = Fd(fd);
    // The node opened must be the one looked at: nothing else was put under
    // its name in between.
    struct stat opened{};
    if (::fstat(fd, &opened) != 0) throw_last_os_error();
    if (opened.st_dev != placed.st.st_dev || opened.st_ino != placed.st.st_ino) {
      throw Error(fmt::format("'{}' is vervangen terwijl het geopend werd; probeer het opnieuw",
                              lossy_utf8(target_)));
    }
    direct_ = true;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_last_os_error();
    return;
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
  // Another user's file leaves its bits behind: they are that user's choice.
  unsigned wanted = 0;
  bool change = false;
  if (existing == ExistingMode::kPrivate) {
    wanted = mode & 07777;
    change = true;
  } else if (placed.exists && S_ISREG(placed.st.st_mode) && trusted_owner(placed.st.st_uid)) {
    wanted = placed.st.st_mode & 07777;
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

}  // namespace vorbix::util
