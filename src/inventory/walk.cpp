#include "inventory/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/checksum.hpp"
#include "inventory/hashing.hpp"
#include "util/error.hpp"
#include "util/regular_file.hpp"
#include "util/fs.hpp"
#include "util/ordered_pool.hpp"
#include "util/path.hpp"

namespace vorbix::inventory {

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
  util::Fd owned_;
  int fd_ = AT_FDCWD;
};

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

[[noreturn]] void throw_checksum_error(const std::string& path, int err) {
  throw Error(fmt::format("Checksum of '{}' failed: {}", util::shown(path),
                          std::error_code(err, std::generic_category()).message()));
}

// A hashed file on its way to the caller: its record, or the skip line of a
// file that was no regular file when it was opened.
struct Hashed {
  Stats record;
  std::string skip;
};

// A file being hashed by one thread: what its source counts and what its
// opening said.
struct Opening {
  std::size_t k;
  std::uint64_t counted = 0;
  OpenedFile facts;
};

// The records in the tree's order, with the skip lines and notes reported
// where they stand: each file's record as `file(k, event)` gives it, or none
// for a file that turned out to be no regular file (`file` reports its line).
template <class File>
std::vector<Stats> in_tree_order(const Tree& tree, ui::Reporter& reporter, bool notes, File file) {
  std::vector<Stats> out;
  out.reserve(tree.files.size());
  std::size_t k = 0;
  for (const TreeEvent& ev : tree.events) {
    switch (ev.kind) {
      case TreeEvent::Kind::kFolder:
        break;
      case TreeEvent::Kind::kSkip:
        reporter.skip(ev.text);
        break;
      case TreeEvent::Kind::kNote:
        if (notes) reporter.item(ev.text);
        break;
      case TreeEvent::Kind::kFile:
        if (std::optional<Stats> record = file(k++, ev)) out.push_back(std::move(*record));
        break;
    }
  }
  if (tree.error) std::rethrow_exception(tree.error);
  return out;
}

}  // namespace

Stats Stats::create(std::string folder, const std::string& entry_path, std::string path) {
  // The size of what the entry leads to: a link's target, as its hash is.
  struct stat st{};
  if (::stat(entry_path.c_str(), &st) != 0) throw_last_os_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string hash = crypto::calculate_file_checksum(path);
  return to_record(std::move(folder), std::move(path), size, std::move(hash));
}

OpenTreeFile open_listed_files(const Tree& tree) {
  return [&tree](std::size_t k, util::Resolver& at, std::uint64_t* counter) {
    const std::string path = tree.path_of(tree.events[tree.files[k]]);
    util::Fd fd;
    struct stat st{};
    if (!util::open_for_reading(at, path, fd, st)) throw_checksum_error(path, errno);
    OpenedFile opened;
    if (!fd) {
      // Something else took the file's place after it was listed.
      opened.skip = skip_line(path, "not a file or directory");
      opened.source = crypto::md5_memory_source({});
      return opened;
    }
    opened.source = crypto::md5_fd_source(std::move(fd), counter);
    opened.counted = true;
    return opened;
  };
}

std::vector<Stats> hash_tree(const Tree& tree, int base_fd, const OpenTreeFile& open,
                             ui::Reporter& reporter, bool notes, const std::atomic<bool>* stop) {
  std::vector<std::string> folder_texts;
  folder_texts.reserve(tree.folders.size());
  for (const auto& f : tree.folders) folder_texts.push_back(util::lossy_utf8(f));

  // Each thread takes files in order and hashes those it holds side by side
  // in the MD5 lanes. The pool is let go (its threads told to stop and
  // joined) before an error leaves.
  using Pool = util::OrderedPool<Hashed>;
  const std::size_t count = tree.files.size();
  const unsigned threads = util::pool_threads(count);
  const crypto::Md5LaneOptions lanes = lanes_for(count, threads);
  ui::Task hashing = reporter.task(std::string(ui::steps::kHashing), "bestanden", true, count, tree.bytes);
  Pool pool(util::batched, count, threads, [&](Pool::Feed& feed) {
    std::list<Opening> open_now;  // stable: the sources count into them
    util::Resolver reach(base_fd);
    auto find = [&](std::size_t k) {
      return std::find_if(open_now.begin(), open_now.end(),
                          [&](const Opening& o) { return o.k == k; });
    };
    hash_files(
        {.next = [&] { return feed.next(); },
         .prepare = [&](std::size_t k) {
           Opening& o = open_now.emplace_back(Opening{k, 0, {}});
           o.facts = open(k, reach, &o.counted);
           return std::string();
         },
         .open = [&](std::size_t k, const std::string&) {
           return std::move(find(k)->facts.source);
         },
         .done = [&](std::size_t k, std::string hash) {
           const auto at = find(k);
           Hashed out;
           if (!at->facts.skip.empty()) {
             out.skip = std::move(at->facts.skip);
           } else {
             const TreeEvent& ev = tree.events[tree.files[k]];
             const std::uint64_t size = at->facts.counted ? at->counted : at->facts.size;
             out.record = to_record(folder_texts[ev.folder],
                                    util::lossy_utf8(tree.path_of(ev)), size, std::move(hash));
           }
           open_now.erase(at);
           hashing.add(1, 0);
           feed.done(k, std::move(out));
         },
         .failed = [&](std::size_t k, std::exception_ptr error) {
           if (const auto at = find(k); at != open_now.end()) open_now.erase(at);
           feed.failed(k, std::move(error));
         },
         .wanted = [&](std::size_t k) { return feed.wanted(k); },
         .read = [&](std::size_t bytes) { hashing.add(0, bytes); },
         .dir_fd = base_fd},
        stop, lanes);
  });

  return in_tree_order(tree, reporter, notes,
                       [&](std::size_t k, const TreeEvent&) -> std::optional<Stats> {
                         Hashed h = pool.take(k);
                         if (h.skip.empty()) return std::move(h.record);
                         reporter.skip(h.skip);
                         return std::nullopt;
                       });
}

std::vector<Stats> tree_records(const Tree& tree, std::vector<FileOutcome> outcomes,
                                ui::Reporter& reporter, bool notes) {
  return in_tree_order(tree, reporter, notes,
                       [&](std::size_t k, const TreeEvent& ev) -> std::optional<Stats> {
                         FileOutcome& o = outcomes.at(k);
                         if (!o.skip.empty()) {
                           reporter.skip(o.skip);
                           return std::nullopt;
                         }
                         return to_record(util::lossy_utf8(tree.folders[ev.folder]),
                                          util::lossy_utf8(tree.path_of(ev)), o.size,
                                          std::move(o.hash));
                       });
}

namespace {

std::vector<Stats> walk_files(const Base& base, const std::string& folder, ui::Reporter& reporter,
                              const TreeOptions& options) {
  // The records' sizes are what the hashing reads: the listing need not
  // examine each file for them.
  TreeOptions listed = options;
  listed.sizes = false;
  Tree tree;
  {
    ui::Task listing = reporter.task(std::string(ui::steps::kCounting), "bestanden");
    tree = list_tree(base.fd(), folder, listed, &listing);
  }
  return hash_tree(tree, base.fd(), open_listed_files(tree), reporter, true, options.stop);
}

}  // namespace

std::vector<Stats> _get_file_list(const std::string& folder, ui::Reporter& reporter) {
  return walk_files(Base(), folder, reporter, {});
}

std::vector<Stats> _get_file_list(const std::string& base, const std::string& folder,
                                  ui::Reporter& reporter, const TreeOptions& options) {
  return walk_files(Base(base), folder, reporter, options);
}

}  // namespace vorbix::inventory
