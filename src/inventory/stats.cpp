#include "inventory/stats.hpp"
#include "inventory/walk_watch.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <atomic>
#include <optional>
#include <exception>
#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "crypto/checksum.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "inventory/csv.hpp"
#include "inventory/hashing.hpp"
#include "archive/zip_reader.hpp"

namespace vorbix::stats {

namespace {

// The record of a file whose size and checksum are known.
Stats make_record(std::string folder, std::string path, std::uint64_t size, std::string hash) {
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
  return make_record(std::move(folder), std::move(path), size, std::move(hash));
}

void throw_entry_error(int errnum, const std::string& path) {
  throw std::system_error(errnum, std::generic_category(), fmt::format("'{}'", fs::lossy_utf8(path)));
}

std::string get_path(const Stats& record) {
  std::string folder = record.folder;
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  return fs::join(folder, record.file);
}

Stats to_stats(const RecordView& record) {
  return Stats{std::string(record.folder), std::string(record.file), record.size,
               std::string(record.hash)};
}

void strip_prefix(Stats& record, std::size_t length) {
  const std::size_t folder_length = record.folder.size();
  if (length > folder_length) {
    throw Error(fmt::format("Prefix length {} is longer than folder length {} of {}", length,
                            folder_length, record.folder));
  }
  record.folder.erase(0, length);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using FileId = std::pair<dev_t, ino_t>;

// The walk is done in two passes that together behave exactly like one
// depth-first pass: the listing pass records, in walk order, every skip line,
// every regular file and the first error; the files are then hashed by a
// few threads, while the calling thread replays the events in order, printing
// the skip lines and collecting the records, and stops at the first error just
// where a single pass would have stopped.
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
};

struct StopListing {};

// Whether a failed stat() of `path` with `err` is that of a symbolic link
// whose target is missing (or loops): such an entry is skipped, while any
// other failure to examine an entry ends the walk.
bool is_dangling_link(const std::string& path, int err) {
  if (err != ENOENT && err != ENOTDIR && err != ELOOP) return false;
  struct stat lst{};
  return ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
}

// The names in a folder, in listing order. The folder is read whole and
// closed before anything below it is opened, so that a deep tree does not
// hold one descriptor per level.
std::vector<std::string> read_names(const std::string& folder, std::uint64_t& dev,
                                    std::uint64_t& ino) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) throw_last_os_error();
  struct stat self{};
  if (::fstat(::dirfd(dir.get()), &self) == 0) {
    dev = self.st_dev;
    ino = self.st_ino;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw_last_os_error();
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

void list_folder(const std::string& folder, std::set<FileId>& on_path, WalkPlan& plan,
                 const std::atomic<bool>* stop) {
  auto fail = [&] {
    plan.error = std::current_exception();
    plan.events.push_back({WalkEvent::Kind::kError, 0, {}});
    throw StopListing{};
  };
  std::vector<std::string> names;
  std::uint64_t dev = 0, ino = 0;
  try {
    names = read_names(folder, dev, ino);
  } catch (const std::system_error&) {
    fail();
  }
  const auto folder_index = static_cast<std::uint32_t>(plan.folders.size());
  plan.folders.push_back(folder);
  plan.folder_ids.push_back({static_cast<dev_t>(dev), static_cast<ino_t>(ino)});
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
    const bool resolved = ::stat(path.c_str(), &st) == 0;
    const int err = errno;
    if (!resolved && !is_dangling_link(path, err)) {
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
                               fmt::format("   Skipping: {} (symbolic link loop)\n",
                                           fs::lossy_utf8(path))});
        continue;
      }
      on_path.insert(id);
      list_folder(path, on_path, plan, stop);
      on_path.erase(id);
    } else if (resolved && S_ISREG(st.st_mode)) {
      plan.events.push_back({WalkEvent::Kind::kFile, folder_index, name});
      plan.file_ids.push_back({st.st_dev, st.st_ino});
    } else {
      plan.events.push_back({WalkEvent::Kind::kSkip, 0,
                             fmt::format("   Skipping: {} (not a file or directory)\n",
                                         fs::lossy_utf8(path))});
      plan.skipped.push_back(path);
    }
  }
}

// One slot per file event: the record or the error, filled by a hashing thread.
struct FileSlot {
  std::optional<Stats> record;
  std::exception_ptr error;
  bool done = false;
};

unsigned hashing_threads(std::size_t files) {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  n = std::min(n, 8u);
  return static_cast<unsigned>(std::min<std::size_t>(n, files));
}

std::vector<Stats> walk_files(const std::string& folder, DeferredWalk* deferred, WalkWatch* watch) {
  WalkPlan plan;
  {
    std::set<FileId> on_path;
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) on_path.insert({st.st_dev, st.st_ino});
    try {
      list_folder(folder, on_path, plan, watch ? &watch->stop : nullptr);
    } catch (const StopListing&) {
    }
  }
  if (deferred) {
    for (const auto& [dev, ino] : plan.folder_ids) deferred->folders.emplace_back(dev, ino);
  }
  if (watch) {
    for (const auto& [dev, ino] : plan.file_ids) watch->files.emplace_back(dev, ino);
    watch->skipped = plan.skipped;
  }
  const std::atomic<bool>* stop = watch ? &watch->stop : nullptr;

  std::vector<std::size_t> file_events;
  for (std::size_t i = 0; i < plan.events.size(); ++i) {
    if (plan.events[i].kind == WalkEvent::Kind::kFile) file_events.push_back(i);
  }
  std::vector<FileSlot> slots(file_events.size());
  std::vector<std::string> folder_texts;
  folder_texts.reserve(plan.folders.size());
  for (const auto& f : plan.folders) folder_texts.push_back(fs::lossy_utf8(f));

  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<std::size_t> next{0};
  // No file after the first failed one is needed: the walk ends there.
  std::atomic<std::size_t> first_failure{file_events.size()};

  const crypto::Md5LaneOptions lanes =
      lanes_for(file_events.size(), hashing_threads(file_events.size()));
  auto store = [&](std::size_t k, FileSlot result) {
    if (result.error) {
      std::size_t seen = first_failure.load();
      while (k < seen && !first_failure.compare_exchange_weak(seen, k)) {
      }
    }
    std::lock_guard lock(mutex);
    slots[k].record = std::move(result.record);
    slots[k].error = result.error;
    slots[k].done = true;
    ready.notify_all();
  };
  // Each thread takes files in order and hashes those it holds side by side;
  // a file's size comes from its entry before the file is opened.
  auto worker = [&] {
    std::vector<std::pair<std::size_t, std::uint64_t>> sizes;  // (file, size) being hashed
    hash_files(
        {.next = [&]() -> std::optional<std::size_t> {
           const std::size_t k = next.fetch_add(1);
           if (k >= file_events.size() || k > first_failure.load()) return std::nullopt;
           return k;
         },
         .prepare = [&](std::size_t k) {
           const std::string path = fs::join(plan.folders[plan.events[file_events[k]].folder],
                                             plan.events[file_events[k]].text);
           struct stat st{};
           if (::lstat(path.c_str(), &st) != 0) throw_last_os_error();
           sizes.emplace_back(k, static_cast<std::uint64_t>(st.st_size));
           return fs::lossy_utf8(path);
         },
         .done = [&](std::size_t k, std::string hash) {
           const auto at = std::find_if(sizes.begin(), sizes.end(),
                                        [&](const auto& s) { return s.first == k; });
           const WalkEvent& ev = plan.events[file_events[k]];
           FileSlot result;
           result.record = make_record(folder_texts[ev.folder],
                                       fs::lossy_utf8(fs::join(plan.folders[ev.folder], ev.text)),
                                       at->second, std::move(hash));
           sizes.erase(at);
           store(k, std::move(result));
         },
         .failed = [&](std::size_t k, std::exception_ptr error) {
           std::erase_if(sizes, [&](const auto& s) { return s.first == k; });
           FileSlot result;
           result.error = std::move(error);
           store(k, std::move(result));
         },
         .wanted = [&](std::size_t k) { return k <= first_failure.load(); }},
        stop, lanes);
  };

  std::vector<std::jthread> threads;
  const unsigned count = hashing_threads(file_events.size());
  for (unsigned t = 0; t < count; ++t) threads.emplace_back(worker);

  std::vector<Stats> out;
  out.reserve(file_events.size());
  std::exception_ptr failure;
  std::size_t k = 0;
  for (const WalkEvent& ev : plan.events) {
    if (ev.kind == WalkEvent::Kind::kSkip) {
      if (deferred) deferred->skip_lines += ev.text;
      else std::fputs(ev.text.c_str(), stdout);
      continue;
    }
    if (ev.kind == WalkEvent::Kind::kError) {
      failure = plan.error;
      break;
    }
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return slots[k].done; });
    if (slots[k].error) {
      failure = slots[k].error;
      break;
    }
    out.push_back(std::move(*slots[k].record));
    slots[k].record.reset();
    ++k;
  }
  if (failure) {
    // Let the threads see that nothing more is needed, then wait for them.
    first_failure.store(0);
    threads.clear();
    std::rethrow_exception(failure);
  }
  return out;
}

}  // namespace

std::vector<Stats> _get_file_list(const std::string& folder) {
  return walk_files(folder, nullptr, nullptr);
}

std::vector<Stats> _get_file_list(const std::string& folder, DeferredWalk& deferred) {
  return walk_files(folder, &deferred, nullptr);
}

std::vector<Stats> _get_file_list(const std::string& folder, DeferredWalk& deferred,
                                  WalkWatch& watch) {
  return walk_files(folder, &deferred, &watch);
}

FingerprintSource fingerprint_source(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FingerprintSource::kFolder;
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view name = fs::file_name(trimmed);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "fp") {
    return FingerprintSource::kFpFile;
  }
  return FingerprintSource::kCsvFile;
}

void announce_reading(FingerprintSource source, const std::string& path) {
  const std::string shown = fs::lossy_utf8(path);
  const char* kind = source == FingerprintSource::kFolder   ? "dir"
                     : source == FingerprintSource::kFpFile ? "fingerprint file"
                                                            : "CSV file";
  std::fputs(fmt::format("Reading fingerprint from {}: {}\n", kind, shown).c_str(), stdout);
}

void read_fingerprint(const std::string& path, const RecordSink& each) {
  const auto hand_over = [&](std::vector<Stats> records) {
    for (const Stats& r : records) each(RecordView{r.folder, r.file, r.size, r.hash});
  };
  const FingerprintSource source = fingerprint_source(path);
  // What is not a folder or an fp file is a ZIP archive when its name and
  // its first bytes say so, and otherwise CSV.
  if (source == FingerprintSource::kCsvFile && io::is_zip_archive(path)) {
    std::fputs(fmt::format("Reading fingerprint from ZIP archive: {}\n", fs::lossy_utf8(path)).c_str(),
               stdout);
    io::read_zip(path, each);
    return;
  }
  announce_reading(source, path);
  switch (source) {
    case FingerprintSource::kFolder:
      hand_over(_get_file_list(path));
      break;
    case FingerprintSource::kFpFile:
      hand_over(_read_fingerprint(path));
      break;
    case FingerprintSource::kCsvFile:
      io::read_csv(path, each);
      break;
  }
}

std::vector<Stats> read_fingerprint(const std::string& path) {
  std::vector<Stats> out;
  read_fingerprint(path, [&](const RecordView& r) { out.push_back(to_stats(r)); });
  return out;
}

}  // namespace vorbix::stats

namespace vorbix::stats {

namespace {

// Decodes one UTF-8 sequence at s[i] (valid input); returns the code point.
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t at = i;
    char32_t cp = decode_at(line, i);
    if (is_unicode_space(cp)) {
      if (start != std::string_view::npos) tokens.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(line.substr(start));
  return tokens;
}

// An unsigned decimal with an optional leading "+"; anything else counts as 0.
std::uint64_t parse_count(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return 0;
  std::uint64_t value = 0;
  auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec != std::errc() || res.ptr != token.data() + token.size()) return 0;
  return value;
}

constexpr std::size_t kFolderTable = 20;

}  // namespace

std::vector<Stats> _read_fingerprint(const std::string& path) {
  fs::Fd fd = fs::open_read(path);
  if (!fd) throw_last_os_error();

  std::vector<std::string> folders(kFolderTable);
  std::vector<Stats> out;
  const std::string zero_hash(32, '0');

  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    // A comment is a line too: one that is not UTF-8 ends the read.
    if (!fs::is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
    if (line.front() == '%') return;
    const auto tokens = split_whitespace(line);
    const std::uint64_t depth = tokens.size() >= 6 ? parse_count(tokens[0]) : 0;
    const bool folder_line = tokens.size() >= 6 && tokens[1] == zero_hash;
    // Too few tokens, or a depth outside the folder table.
    if (tokens.size() < 6 || (folder_line && depth >= kFolderTable) ||
        (!folder_line && depth > kFolderTable)) {
      std::fputs(fmt::format("Malformed line: {}\n", line).c_str(), stdout);
      return;
    }
    std::string name(tokens[5]);
    for (std::size_t t = 6; t < tokens.size(); ++t) {
      name += ' ';
      name.append(tokens[t]);
    }
    if (folder_line) {
      std::string cleaned;
      for (char c : name) {
        if (c != '\\') cleaned += c;
      }
      folders[depth] = std::move(cleaned);
      return;
    }
    Stats r;
    for (std::uint64_t d = 0; d < depth; ++d) {
      if (d) r.folder += '/';
      r.folder += folders[d];
    }
    r.file = std::move(name);
    r.size = parse_count(tokens[4]);
    r.hash = std::string(tokens[1]);
    out.push_back(std::move(r));
  };

  // A line longer than any real entry ends the read instead of growing
  // without bound: no path is that long.
  std::string pending;
  std::uint64_t line_number = 1;
  auto too_long = [&] {
    throw Error(fmt::format("Line {} is longer than {} bytes", line_number, kMaxLineLength));
  };
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::size_t n = fs::read_some(fd.get(), buf);
    if (n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), n);
    for (;;) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() + chunk.size() > kMaxLineLength + 1) too_long();
        pending.append(chunk);
        break;
      }
      if (pending.size() + nl > kMaxLineLength + 1) too_long();
      if (pending.empty()) {
        handle_line(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        handle_line(pending);
        pending.clear();
      }
      ++line_number;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) handle_line(pending);
  return out;
}

}  // namespace vorbix::stats
