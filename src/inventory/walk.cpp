#include "inventory/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/checksum.hpp"
#include "crypto/md5_lanes.hpp"
#include "inventory/hashing.hpp"
#include "util/deep_stack.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/ordered_pool.hpp"
#include "util/path.hpp"

namespace vorbix::stats {

namespace {

// The folder the walk's paths are taken relative to: AT_FDCWD for the
// working folder, or a folder opened for lookups only. Every path the walk
// opens goes through it, so a walk from another folder sees exactly what it
// would see if the process were working there.
class Base {
 public:
  Base() = default;
  explicit Base(const std::string& path)
      : owned_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (!owned_) throw_last_os_error();
    fd_ = owned_.get();
  }
  int fd() const { return fd_; }

 private:
  fs::Fd owned_;
  int fd_ = AT_FDCWD;
};

// Paths below the base of any length are reached through a resolver, one
// for each thread.
int stat_at(dir::Resolver& at, const std::string& path, struct stat& st) {
  return at.stat(path, st, 0);
}

int lstat_at(dir::Resolver& at, const std::string& path, struct stat& st) {
  return at.stat(path, st, AT_SYMLINK_NOFOLLOW);
}

// The record of a file whose size and checksum are known.
Stats to_record(std::string folder, std::string path, std::uint64_t size, std::string hash) {
  Stats record;
  record.size = size;
  record.hash = std::move(hash);
  if (folder.empty()) {
    record.file = std::move(path);
  } else {
    std::string prefix = folder.back() == '/' ? folder : folder + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) {
      record.file = path.substr(prefix.size());
    } else {
      record.file = std::move(path);
    }
  }
  record.folder = std::move(folder);
  return record;
}

}  // namespace

Stats Stats::create(std::string folder, const std::string& entry_path, std::string path) {
  struct stat st{};
  if (::lstat(entry_path.c_str(), &st) != 0) throw_last_os_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string hash = crypto::calculate_file_checksum(path);
  return to_record(std::move(folder), std::move(path), size, std::move(hash));
}

void throw_entry_error(int errnum, const std::string& path) {
  throw std::system_error(errnum, std::generic_category(), fmt::format("'{}'", path::shown(path)));
}

namespace {


using FileId = std::pair<dev_t, ino_t>;

// The walk is done in two passes that together behave exactly like one
// depth-first pass: the listing pass records, in walk order, every skip line,
// every regular file and the first error; the files are then hashed by a
// few threads, while the calling thread replays the events in order,
// reporting the skip lines and collecting the records, and stops at the
// first error just where a single pass would have stopped.
struct WalkEvent {
  enum class Kind { kFile, kSkip, kError };
  Kind kind;
  std::uint32_t folder = 0;  // index into WalkPlan::folders (kFile)
  std::string text;          // the entry's name (kFile) or the line (kSkip)
};

struct WalkPlan {
  std::vector<std::string> folders;  // raw folder paths as walked
  std::vector<FileId> folder_ids;    // their (device, inode)
  std::vector<WalkEvent> events;
  std::vector<FileId> file_ids;      // of each file event, as listed
  std::vector<std::string> skipped;  // raw paths of the skip events
  std::exception_ptr error;  // the error of the kError event
  ui::Task* listing = nullptr;   // counts the files listed
  std::uint64_t bytes = 0;       // their sizes as listed
};

struct StopListing {};

// Whether a failed stat() of `path` with `err` is that of a symbolic link
// whose target is missing (or loops): such an entry is skipped, while any
// other failure to examine an entry ends the walk.
bool is_dangling_link(dir::Resolver& at, const std::string& path, int err) {
  if (err != ENOENT && err != ENOTDIR && err != ELOOP) return false;
  struct stat lst{};
  return lstat_at(at, path, lst) == 0 && S_ISLNK(lst.st_mode);
}

// The names in a folder, in listing order. The folder is read whole and
// closed before anything below it is opened, so that a deep tree does not
// hold one descriptor per level.
std::vector<std::string> read_names(dir::Resolver& at, const std::string& folder,
                                    std::uint64_t& dev, std::uint64_t& ino) {
  dir::Listing listing = dir::read_at(at, folder);
  dev = listing.dev;
  ino = listing.ino;
  return std::move(listing.names);
}

void list_folder(dir::Resolver& at, const std::string& folder, std::set<FileId>& on_path,
                 WalkPlan& plan, const std::atomic<bool>* stop) {
  auto fail = [&] {
    plan.error = std::current_exception();
    plan.events.push_back({WalkEvent::Kind::kError, 0, {}});
    throw StopListing{};
  };
  std::vector<std::string> names;
  std::uint64_t dev = 0, ino = 0;
  try {
    names = read_names(at, folder, dev, ino);
  } catch (const std::system_error&) {
    fail();
  }
  const auto folder_index = static_cast<std::uint32_t>(plan.folders.size());
  plan.folders.push_back(folder);
  plan.folder_ids.push_back({static_cast<dev_t>(dev), static_cast<ino_t>(ino)});
  const bool folder_is_text = fs::is_valid_utf8(folder);
  for (const std::string& name : names) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      try {
        throw Error("Cancelled");
      } catch (const Error&) {
        fail();
      }
    }
    const std::string path = fs::join(folder, name);

    struct stat st{};
    const bool resolved = stat_at(at, path, st) == 0;
    const int err = errno;
    if (!resolved && !is_dangling_link(at, path, err)) {
      try {
        throw_entry_error(err, path);
      } catch (const std::system_error&) {
        fail();
      }
    }
    if (resolved && S_ISDIR(st.st_mode)) {
      const FileId id{st.st_dev, st.st_ino};
      if (on_path.count(id)) {
        plan.events.push_back({WalkEvent::Kind::kSkip, 0,
                               fmt::format("   Skipping: {} (symbolic link loop)",
                                           fs::lossy_utf8(path))});
        continue;
      }
      on_path.insert(id);
      list_folder(at, path, on_path, plan, stop);
      on_path.erase(id);
    } else if (resolved && S_ISREG(st.st_mode)) {
      if (!folder_is_text || !fs::is_valid_utf8(name)) {
        // Its record could only hold a lossy copy of the name, which names
        // another file or none: the file is refused as it is listed.
        try {
          throw Error(fmt::format("Checksum of '{}' failed: {}", path::shown(path),
                                  path::non_utf8_message(path)));
        } catch (const Error&) {
          fail();
        }
      }
      plan.events.push_back({WalkEvent::Kind::kFile, folder_index, name});
      plan.file_ids.push_back({st.st_dev, st.st_ino});
      plan.bytes += static_cast<std::uint64_t>(st.st_size);
      if (plan.listing) plan.listing->add(1, static_cast<std::uint64_t>(st.st_size));
    } else {
      plan.events.push_back({WalkEvent::Kind::kSkip, 0,
                             fmt::format("   Skipping: {} (not a file or directory)",
                                         fs::lossy_utf8(path))});
      plan.skipped.push_back(path);
    }
  }
}

std::vector<Stats> walk_files(const Base& base, const std::string& folder, ui::Reporter& reporter,
                              DeferredWalk* deferred, WalkWatch* watch) {
  WalkPlan plan;
  {
    ui::Task listing = reporter.task(std::string(ui::steps::kCounting), "bestanden");
    plan.listing = &listing;
    std::set<FileId> on_path;
    dir::Resolver at(base.fd());
    struct stat st{};
    if (stat_at(at, folder, st) == 0) on_path.insert({st.st_dev, st.st_ino});
    // One level of recursion per level of folders: on a stack for any depth.
    util::run_on_deep_stack([&] {
      try {
        list_folder(at, folder, on_path, plan, watch ? &watch->stop : nullptr);
      } catch (const StopListing&) {
      }
    });
  }
  if (deferred) {
    for (const auto& [dev, ino] : plan.folder_ids) deferred->folders.emplace_back(dev, ino);
  }
  if (watch) {
    watch->files.reserve(plan.file_ids.size());
    std::size_t f = 0;
    for (const WalkEvent& ev : plan.events) {
      if (ev.kind != WalkEvent::Kind::kFile) continue;
      const auto& [dev, ino] = plan.file_ids[f++];
      watch->files.push_back({{dev, ino}, fs::join(plan.folders[ev.folder], ev.text)});
    }
    watch->skipped = plan.skipped;
  }
  const std::atomic<bool>* stop = watch ? &watch->stop : nullptr;

  std::vector<std::size_t> file_events;
  for (std::size_t i = 0; i < plan.events.size(); ++i) {
    if (plan.events[i].kind == WalkEvent::Kind::kFile) file_events.push_back(i);
  }
  std::vector<std::string> folder_texts;
  folder_texts.reserve(plan.folders.size());
  for (const auto& f : plan.folders) folder_texts.push_back(fs::lossy_utf8(f));

  // Each thread takes files in order and hashes those it holds side by side
  // in the MD5 lanes; a file's size comes from its entry before the file is
  // opened. The pool is let go (its threads told to stop and joined) before
  // an error leaves.
  using Pool = util::OrderedPool<Stats>;
  const unsigned threads = util::pool_threads(file_events.size());
  const crypto::Md5LaneOptions lanes = lanes_for(file_events.size(), threads);
  ui::Task hashing = reporter.task(std::string(ui::steps::kHashing), "bestanden", true, file_events.size(), plan.bytes);
  Pool pool(util::batched, file_events.size(), threads, [&](Pool::Feed& feed) {
    std::vector<std::pair<std::size_t, std::uint64_t>> sizes;  // (file, size) being hashed
    dir::Resolver reach(base.fd());
    hash_files(
        {.next = [&] { return feed.next(); },
         .prepare = [&](std::size_t k) {
           const WalkEvent& ev = plan.events[file_events[k]];
           const std::string path = fs::join(plan.folders[ev.folder], ev.text);
           struct stat st{};
           if (lstat_at(reach, path, st) != 0) throw_last_os_error();
           sizes.emplace_back(k, static_cast<std::uint64_t>(st.st_size));
           return path;
         },
         .open = [&](std::size_t, const std::string& path) {
           dir::Resolver::At file{};
           if (!reach.resolve(path, file)) {
             throw Error(fmt::format("Checksum of '{}' failed: {}", path::shown(path),
                                     std::error_code(errno, std::generic_category()).message()));
           }
           return crypto::md5_file_source_at(file.fd, file.path, path::shown(path));
         },
         .done = [&](std::size_t k, std::string hash) {
           const auto at = std::find_if(sizes.begin(), sizes.end(),
                                        [&](const auto& s) { return s.first == k; });
           const std::uint64_t size = at->second;
           sizes.erase(at);
           hashing.add(1, 0);
           const WalkEvent& ev = plan.events[file_events[k]];
           feed.done(k, to_record(folder_texts[ev.folder],
                                  fs::lossy_utf8(fs::join(plan.folders[ev.folder], ev.text)), size,
                                  std::move(hash)));
         },
         .failed = [&](std::size_t k, std::exception_ptr error) {
           std::erase_if(sizes, [&](const auto& s) { return s.first == k; });
           feed.failed(k, std::move(error));
         },
         .wanted = [&](std::size_t k) { return feed.wanted(k); },
         .read = [&](std::size_t bytes) { hashing.add(0, bytes); },
         .dir_fd = base.fd()},
        stop, lanes);
  });

  std::vector<Stats> out;
  out.reserve(file_events.size());
  std::size_t k = 0;
  for (const WalkEvent& ev : plan.events) {
    if (ev.kind == WalkEvent::Kind::kSkip) {
      reporter.skip(ev.text);
      continue;
    }
    if (ev.kind == WalkEvent::Kind::kError) std::rethrow_exception(plan.error);
    out.push_back(pool.take(k++));
  }
  return out;
}

}  // namespace

std::vector<Stats> _get_file_list(const std::string& folder, ui::Reporter& reporter) {
  return walk_files(Base(), folder, reporter, nullptr, nullptr);
}

std::vector<Stats> _get_file_list(const std::string& base, const std::string& folder,
                                  ui::Reporter& reporter) {
  return walk_files(Base(base), folder, reporter, nullptr, nullptr);
}

std::vector<Stats> _get_file_list(const std::string& folder, ui::Reporter& reporter,
                                  DeferredWalk& deferred, WalkWatch& watch) {
  return walk_files(Base(), folder, reporter, &deferred, &watch);
}

}  // namespace vorbix::stats
