/*
 * Lists folders, and opens or stats paths that may exceed the system's path limit. Resolver turns
 * a long path into an open folder plus a short remainder, keeping the folders it opened on the way
 * as anchors for later paths with the same prefix. Listings leave out the names that living
 * HiddenEntry objects have put in a process-wide list. A mutex guards that list, and an atomic
 * flag spares listings the lock while it is empty.
 */
#include "util/dir.hpp"

#include <cerrno>
#include <dirent.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/error.hpp"

namespace vorbix::util {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A path shorter than this passes to the system as it is (PATH_MAX, 4,096,
// counts the terminating zero). A longer one is taken a piece of at most
// kPiece bytes at a time, so that the next paths in the same folder still
// fit below kWhole from the last folder opened.
constexpr std::size_t kWhole = 4000;
constexpr std::size_t kPiece = 3072;

struct Hidden {
  std::uint64_t dev, ino;
  std::string name;
};

// The entries hidden now; listings run on several threads at once.
std::mutex g_hidden_mutex;
std::vector<Hidden> g_hidden;
std::atomic<bool> g_any_hidden{false};

void leave_out_hidden(Listing& listing) {
  if (!g_any_hidden.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_hidden_mutex);
  for (const Hidden& h : g_hidden) {
    // Matched by device and inode, so the name is hidden whatever path led to the folder.
    if (h.dev != listing.dev || h.ino != listing.ino) continue;
    for (std::size_t i = 0; i < listing.names.size(); ++i) {
      if (listing.names[i] != h.name) continue;
      // Names and types run in parallel: index i must go from both.
      listing.names.erase(listing.names.begin() + static_cast<std::ptrdiff_t>(i));
      listing.types.erase(listing.types.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

}  // namespace

HiddenEntry::HiddenEntry(std::uint64_t folder_dev, std::uint64_t folder_ino, std::string name)
    : dev_(folder_dev), ino_(folder_ino), name_(std::move(name)) {
  std::lock_guard lock(g_hidden_mutex);
  g_hidden.push_back({dev_, ino_, name_});
  g_any_hidden.store(true, std::memory_order_release);
}

HiddenEntry::~HiddenEntry() {
  std::lock_guard lock(g_hidden_mutex);
  // Takes out one match only, so another HiddenEntry for the same name keeps it hidden.
  for (auto it = g_hidden.begin(); it != g_hidden.end(); ++it) {
    if (it->dev == dev_ && it->ino == ino_ && it->name == name_) {
      g_hidden.erase(it);
      break;
    }
  }
  g_any_hidden.store(!g_hidden.empty(), std::memory_order_release);
}

// `at` only borrows: its path points into `path` and its descriptor is base_ or an anchor's, so it
// must be used before `path` changes or resolve() runs again.
bool Resolver::resolve(const std::string& path, At& at) {
  if (path.size() < kWhole) {
    at = {base_, path.c_str()};
    return true;
  }
  // The folders already open that lead to this path too.
  std::size_t keep = 0;
  while (keep < anchors_.size()) {
    const std::size_t end = anchors_[keep].end;
    // The '/' test keeps an anchor for "/a/b" from matching "/a/bc".
    if (end >= path.size() || path[end] != '/' || path.compare(0, end, anchored_, 0, end) != 0) {
      break;
    }
    ++keep;
  }
  anchors_.resize(keep);
  std::size_t start = anchors_.empty() ? 0 : anchors_.back().end;
  // Skips the slashes after an anchor: a remainder starting with "/" would make openat ignore the
  // anchor and start at the root.
  auto rest_from = [&](std::size_t from) {
    if (from == 0) return from;  // an absolute path keeps its "/"
    while (from < path.size() && path[from] == '/') ++from;
    return from;
  };
  while (path.size() - rest_from(start) >= kWhole) {
    const std::size_t from = rest_from(start);
    // Cuts at the last slash within reach. With 7,500 bytes and a slash at every 1,000th position,
    // the first cut is at 3000; 4,499 bytes remain, still too many, so the next is at 6000 and the
    // last 1,499 pass as they are.
    const std::size_t cut = path.rfind('/', from + kPiece);
    if (cut == std::string::npos || cut <= from) {
      // A single name longer than a piece: no file system holds one.
      errno = ENAMETOOLONG;
      return false;
    }
    const int dir = anchors_.empty() ? base_ : anchors_.back().fd.get();
    const std::string piece = path.substr(from, cut - from);
    Fd fd(::openat(dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    anchors_.push_back({cut, std::move(fd)});
    start = cut;
  }
  anchored_.assign(path, 0, start);
  if (anchors_.empty()) {
    at = {base_, path.c_str()};
    return true;
  }
  const std::size_t from = rest_from(start);
  at = {anchors_.back().fd.get(), from < path.size() ? path.c_str() + from : "."};
  return true;
}

int Resolver::stat(const std::string& path, struct stat& st, int flags) {
  At at{};
  if (!resolve(path, at)) return -1;
  return ::fstatat(at.fd, at.path, &st, flags);
}

int Resolver::open(const std::string& path, int flags) {
  At at{};
  if (!resolve(path, at)) return -1;
  // No mode is passed, so `flags` must not ask to create a file.
  return ::openat(at.fd, at.path, flags);
}

Listing read_folder(const std::string& folder) { return read_folder_at(AT_FDCWD, folder); }

Listing read_folder_at(Resolver& resolver, const std::string& folder) {
  Resolver::At at{};
  if (!resolver.resolve(folder, at)) throw_last_os_error();
  return read_folder_at(at.fd, at.path);
}

Listing read_folder_at(int base_fd, const std::string& folder) {
  const int fd = ::openat(base_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_last_os_error();
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    // Kept before close, which may change errno.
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
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw_last_os_error();
      if (out.dev != 0 || out.ino != 0) leave_out_hidden(out);
      return out;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.names.emplace_back(name);
    // May be DT_UNKNOWN, as some file systems report no type here.
    out.types.push_back(entry->d_type);
  }
}

}  // namespace vorbix::util
