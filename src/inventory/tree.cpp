#include "inventory/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"

namespace vorbix::inventory {

namespace {

using FileId = std::pair<dev_t, ino_t>;

// A folder on the way down, with the entries of it still to visit.
struct Frame {
  std::uint32_t folder;  // index into Tree::folders
  std::string relative;  // its path below the walked folder ("" for that one)
  util::Listing listing;
  std::size_t next = 0;
  FileId id;
  bool inside;  // whether it lies inside the walked folder
  bool text;    // whether its path is valid UTF-8
};

// Whether a failed stat() of `path` with `err` is that of a symbolic link
// whose target is missing (or loops): such an entry is skipped, while any
// other failure to examine an entry ends the walk.
bool is_dangling_link(util::Resolver& at, const std::string& path, int err) {
  if (err != ENOENT && err != ENOTDIR && err != ELOOP) return false;
  struct stat lst{};
  return at.stat(path, lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
}

bool is_link(util::Resolver& at, const std::string& path, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_LNK;
  struct stat lst{};
  return at.stat(path, lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
}

// Where `path` leads, links resolved, as the system names the file it
// opens; nothing where that cannot be told (a path beyond the system's
// limit).
std::optional<std::string> real_path(util::Resolver& at, const std::string& path) {
  util::Fd fd(at.open(path, O_PATH | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd.get());
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool lies_below(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

class Walker {
 public:
  Walker(int base_fd, const std::string& root, const TreeOptions& options, ui::Task* counting)
      : at_(base_fd), options_(options), counting_(counting) {
    tree_.root = root;
  }

  Tree run() {
    try {
      walk();
    } catch (...) {
      tree_.error = std::current_exception();
    }
    return std::move(tree_);
  }

 private:
  void walk() {
    const std::string& root = tree_.root;
    struct stat st{};
    if (at_.stat(root, st) != 0) throw_entry_error(errno, root);
    if (!S_ISDIR(st.st_mode)) throw_entry_error(ENOTDIR, root);
    root_real_ = real_path(at_, root);
    if (options_.vet) options_.vet(root, true, 0);
    enter(root, {}, {st.st_dev, st.st_ino}, true);

    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.listing.names.size()) {
        on_path_.erase(frame.id);
        stack_.pop_back();
        continue;
      }
      const std::size_t i = frame.next++;
      visit(frame, frame.listing.names[i], frame.listing.types[i]);
    }
  }

  // Lists a folder and makes it the next one walked.
  void enter(const std::string& path, std::string relative, FileId id, bool inside) {
    util::Listing listing;
    try {
      listing = util::read_folder_at(at_, path);
    } catch (const std::system_error& e) {
      throw_entry_error(e.code().value(), path);
    }
    const auto index = static_cast<std::uint32_t>(tree_.folders.size());
    tree_.folders.push_back(path);
    tree_.events.push_back({TreeEvent::Kind::kFolder, index, {}, 0});
    on_path_.insert(id);
    const bool text = util::is_valid_utf8(path);
    stack_.push_back({index, std::move(relative), std::move(listing), 0, id, inside, text});
  }

  // Takes one entry of the folder on top of the stack (which `frame` is, and
  // may stop being once a folder is entered).
  void visit(Frame& frame, const std::string& name, unsigned char type) {
    // The folder's path stays where it is until a folder below is entered,
    // which is the last thing done here.
    const std::string& folder = tree_.folders[frame.folder];
    const std::string path = util::join(folder, name);
    std::string relative = frame.relative.empty() ? name : frame.relative + "/" + name;
    if (!options_.exclude.empty() && excluded(options_.exclude, relative, name)) return;
    if (options_.stop && options_.stop->load(std::memory_order_relaxed)) throw Error("Cancelled");
    const bool parent_inside = frame.inside;

    struct stat st{};
    if (!options_.sizes && type == DT_REG) {
      // A regular file, as the listing tells; whoever reads it learns its size.
      st.st_mode = S_IFREG;
    } else if (at_.stat(path, st) != 0) {
      const int err = errno;
      if (!is_dangling_link(at_, path, err)) throw_entry_error(err, path);
      skip(path, "not a file or directory");
      return;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      skip(path, "not a file or directory");
      return;
    }
    const bool link = is_link(at_, path, type);
    bool inside = parent_inside;
    if (link) inside = leads_inside(path, parent_inside);

    if (S_ISDIR(st.st_mode)) {
      const FileId id{st.st_dev, st.st_ino};
      if (on_path_.count(id)) {
        skip(path, "symbolic link loop");
        return;
      }
      if (options_.vet) options_.vet(path, true, 0);
      enter(path, std::move(relative), id, inside);
      return;
    }
    if (options_.refuse_non_utf8 && (!frame.text || !util::is_valid_utf8(name))) {
      // The vetting of an archive's names has its own message, and comes first.
      if (options_.vet) options_.vet(path, false, static_cast<std::uint64_t>(st.st_size));
      // Its record could only hold a lossy copy of the name, which names
      // another file or none: the file is refused as it is listed.
      throw Error(fmt::format("Checksum of '{}' failed: {}", util::shown(path),
                              util::non_utf8_message(path)));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (options_.vet) options_.vet(path, false, size);
    tree_.files.push_back(tree_.events.size());
    tree_.events.push_back({TreeEvent::Kind::kFile, frame.folder, name, size});
    tree_.bytes += size;
    if (counting_) counting_->add(1, size);
  }

  // Whether the link at `path` leads inside the walked folder; one that
  // leads out of it from inside is noted.
  bool leads_inside(const std::string& path, bool from_inside) {
    if (!root_real_) return from_inside;
    const std::optional<std::string> target = real_path(at_, path);
    if (!target) return from_inside;
    const bool inside = lies_below(*root_real_, *target);
    if (from_inside && !inside) {
      tree_.events.push_back({TreeEvent::Kind::kNote, 0,
                              fmt::format("   Link buiten de bronmap: {} -> {}",
                                          util::lossy_utf8(path), util::lossy_utf8(*target)),
                              0});
    }
    return inside;
  }

  void skip(const std::string& path, const char* why) {
    tree_.events.push_back(
        {TreeEvent::Kind::kSkip, 0, skip_line(path, why), 0});
  }

  util::Resolver at_;  // paths of any length
  const TreeOptions& options_;
  ui::Task* counting_;
  Tree tree_;
  std::vector<Frame> stack_;
  std::set<FileId> on_path_;
  std::optional<std::string> root_real_;
};

}  // namespace

void throw_entry_error(int errnum, const std::string& path) {
  throw std::system_error(errnum, std::generic_category(), fmt::format("'{}'", util::shown(path)));
}

std::string skip_line(const std::string& path, std::string_view why) {
  return fmt::format("   Skipping: {} ({})", util::lossy_utf8(path), why);
}

std::string Tree::path_of(const TreeEvent& file) const { return util::join(folders[file.folder], file.text); }

Tree list_tree(int base_fd, const std::string& root, const TreeOptions& options,
               ui::Task* counting) {
  return Walker(base_fd, root, options, counting).run();
}

bool excluded(const std::vector<std::string>& patterns, const std::string& relative,
              const std::string& name) {
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), relative.c_str(), 0) == 0 ||
        ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> exclusion_patterns(const std::vector<std::string>& typed) {
  std::vector<std::string> out;
  out.reserve(typed.size());
  for (std::string pattern : typed) {
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    while (pattern.starts_with("./") && pattern.size() > 2) pattern.erase(0, 2);
    if (pattern.empty() || pattern == "/" || pattern == ".") {
      throw Error(fmt::format("Ongeldig uitsluitpatroon '{}': het sluit niets of alles uit",
                              util::lossy_utf8(pattern)));
    }
    out.push_back(std::move(pattern));
  }
  return out;
}

}  // namespace vorbix::inventory
