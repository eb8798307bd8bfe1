// make's lock on its output folder: a file of the user's own, so that no
// other user can hold it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::deposit {

// One make at a time writes into an output folder: a run holds a lock for
// its whole length, and a second make fails at once instead of mixing its
// files with the first one's. The lock is a file of the user's own in the
// folder, ".vorbix-make-{uid}.lock" with mode 0600: no other user can open
// it, so none can hold the lock (as anyone who may read a folder can lock
// the folder itself), and the name being the user's, another user's make in
// a shared folder has its own. Another user's entry under the name, or a
// link, a pipe or a folder, is refused and never opened or followed. The
// run's walks do not see the file (a source folder may hold the output
// folder); it is removed when the run ends, while still locked and only when
// its name still leads to it. A killed run leaves it, empty, for the next
// run to take over.
class OutputLock {
 public:
  explicit OutputLock(const std::string& folder) {
    const std::string path = folder.empty() ? "." : folder;
    folder_ = util::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) throw_last_os_error();
    name_ = fmt::format(".vorbix-make-{}.lock", ::geteuid());
    shown_ = util::lossy_utf8(util::join(folder, name_));
    // A run that ends between another's opening of the file and its locking
    // removes the file: the other then holds a lock on a file without a name
    // and tries again.
    for (int attempt = 0;; ++attempt) {
      struct stat st{};
      if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) refuse_unless_ours(st);
      fd_ = util::Fd(::openat(folder_.get(), name_.c_str(),
                            O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                            0600));
      if (!fd_) {
        // An entry planted since the look above is named as such.
        const int err = errno;
        if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) refuse_unless_ours(st);
        throw_os_error(err);
      }
      if (::fstat(fd_.get(), &st) != 0) throw_last_os_error();
      refuse_unless_ours(st);
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) throw_last_os_error();
        busy(path);
      }
      if (names_ours()) break;
      if (attempt == 2) busy(path);
    }
    struct stat at{};
    if (::fstat(folder_.get(), &at) != 0) throw_last_os_error();
    hidden_.emplace(at.st_dev, at.st_ino, name_);
  }
  ~OutputLock() {
    if (names_ours()) ::unlinkat(folder_.get(), name_.c_str(), 0);
  }
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

 private:
  [[noreturn]] static void busy(const std::string& path) {
    throw Error(fmt::format(
        "Er loopt al een make met uitvoer in de map '{}'; wacht tot die klaar is en probeer "
        "het opnieuw",
        util::lossy_utf8(path)));
  }

  // Only a regular file of the user's own that no one else may open serves.
  void refuse_unless_ours(const struct stat& st) const {
    if (st.st_uid != ::geteuid()) {
      throw Error(fmt::format(
          "Het vergrendelbestand '{}' is van een andere gebruiker ({}), niet van u; make "
          "gebruikt het niet: verwijder het of kies een andere map",
          shown_, util::owner_name(st.st_uid)));
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
      throw Error(fmt::format(
          "'{}' is geen vergrendelbestand dat alleen van u is (een gewoon bestand met modus "
          "0600); make gebruikt het niet: verwijder het of kies een andere map",
          shown_));
    }
  }

  // Whether the lock's name in the folder still leads to the file held.
  bool names_ours() const {
    struct stat held{}, named{};
    return fd_ && ::fstat(fd_.get(), &held) == 0 &&
           ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  }

  util::Fd folder_;
  std::string name_;
  std::string shown_;  // the lock's path as errors name it
  util::Fd fd_;
  std::optional<util::HiddenEntry> hidden_;
};

}  // namespace vorbix::deposit
