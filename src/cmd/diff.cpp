#include "cmd/diff.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <functional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/mod.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"
#include "inventory/csv.hpp"
#include "archive/zip_reader.hpp"

namespace vorbix::cmd {

using stats::Stats;

// ---------------------------------------------------------------------------
// Arguments and runner

void DiffArgs::define(CLI::App& sub, DiffArgs& into) {
  sub.add_option("OLD_FP", into.old_fp, "oude fingerprint")->required();
  sub.add_option("NEW_FP", into.new_fp, "nieuwe fingerprint (optioneel een directory)")
      ->required();
  sub.add_flag("-j,--json", into.json, "gebruik JSON voor het resultaat");
  sub.add_option("--old-prefix", into.old_prefix, "File names prefix for old file list")
      ->option_text("<OLD_PREFIX>");
  sub.add_option("--new-prefix", into.new_prefix, "File names prefix for new file list")
      ->option_text("<NEW_PREFIX>");
}

DiffResult DiffArgs::run(const Arguments& args) const {
  // Each side is packed as it is read, and only its packed form is kept.
  auto [old_side, new_side] = diff::read_sides(args.input_folder, old_fp, new_fp);
  return diff::compare(std::move(old_side), std::move(new_side));
}

std::uint64_t DiffResult::old_count() const {
  return unchanged.size() + moved.size() + removed.size() + modified.size();
}

std::uint64_t DiffResult::new_count() const {
  return unchanged.size() + moved.size() + added.size() + modified.size();
}

// ---------------------------------------------------------------------------
// Reports

std::string report_text(const DiffResult& r) {
  const std::uint64_t old_count = r.old_count();
  const auto line = [&](std::string_view label, std::uint64_t count) {
    const double percentage =
        old_count == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(old_count) * 100.0;
    return fmt::format("{}: {} ({:.2f}%)\n", label, count, percentage);
  };
  std::string out;
  out += line("Ongewijzigde bestanden", r.unchanged.size());
  out += line("Toegevoegd", r.added.size());
  out += line("Verplaatst", r.moved.size());
  out += line("Verwijderd", r.removed.size());
  out += line("Gewijzigd", r.modified.size());
  out += fmt::format("Aantal oude bestanden: {}\n", old_count);
  out += fmt::format("Aantal nieuwe bestanden: {}\n", r.new_count());
  out += fmt::format("Groei: {} bytes\n", r.growth);
  return out;
}

std::ostream& operator<<(std::ostream& out, const DiffResult& result) {
  return out << report_text(result);
}

nlohmann::json to_json(const DiffResult& r) {
  // nlohmann::json objects are std::maps: the members come out sorted by key.
  nlohmann::json moved = nlohmann::json::array();
  for (const auto& [from, to] : r.moved) moved.push_back(nlohmann::json::array({from, to}));
  nlohmann::json doc = nlohmann::json::object();
  doc["added"] = r.added;
  doc["growth"] = r.growth;
  doc["modified"] = r.modified;
  doc["moved"] = std::move(moved);
  doc["new_count"] = r.new_count();
  doc["old_count"] = r.old_count();
  doc["removed"] = r.removed;
  return doc;
}

nlohmann::json to_json_summary(const DiffResult& r) {
  nlohmann::json doc = nlohmann::json::object();
  doc["added"] = static_cast<std::uint64_t>(r.added.size());
  doc["growth"] = r.growth;
  doc["modified"] = static_cast<std::uint64_t>(r.modified.size());
  doc["moved"] = static_cast<std::uint64_t>(r.moved.size());
  doc["new_count"] = r.new_count();
  doc["old_count"] = r.old_count();
  doc["removed"] = static_cast<std::uint64_t>(r.removed.size());
  doc["unmodified"] = static_cast<std::uint64_t>(r.unchanged.size());
  return doc;
}

namespace diff {

namespace {

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Walks the components of a path text the way the comparison counts them:
// a leading root, a leading ".", ".." and names; empty and inner "."
// segments are skipped. With `backslash` set, "\" separates like "/" (for
// stored folder texts, which get_path reads with "\" turned into "/").
class ComponentReader {
 public:
  ComponentReader(std::string_view path, bool backslash)
      : reader_(path, backslash ? vorbix::path::Separators::SlashAndBackslash
                                : vorbix::path::Separators::Slash) {}

  std::optional<vorbix::path::Component> next() { return reader_.next(); }

 private:
  vorbix::path::Reader reader_;
};

std::string join_components(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty() && out != "/") out += '/';
    out.append(part);
  }
  return out;
}

// True when `rest`, the part of a path after a cut, holds a component.
bool has_component(std::string_view rest) {
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!segment.empty() && segment != ".") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// Where to cut a folder text (with "/" separators) to drop its first `count`
// components, `prefix` being those components joined: just after the
// count-th component, or the whole text when it holds fewer components or
// nothing but separators and "." after the cut.
std::size_t cut_length(std::string_view folder, std::size_t count, std::string_view prefix) {
  // Most folders start with the prefix text itself.
  if (folder.starts_with(prefix)) {
    if (folder.size() == prefix.size()) return folder.size();
    if (folder[prefix.size()] == '/' && prefix != "/") {
      return has_component(folder.substr(prefix.size())) ? prefix.size() : folder.size();
    }
  }
  ComponentReader reader(folder, false);
  std::size_t end = 0;
  for (std::size_t k = 0; k < count; ++k) {
    auto c = reader.next();
    if (!c) return folder.size();
    end = c->end;
  }
  if (!reader.next()) return folder.size();
  return end;
}

}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  ComponentReader reader(path, false);
  while (auto c = reader.next()) out.push_back(c->text);
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  ComponentReader ra(a, false), rb(b, false);
  for (;;) {
    auto ca = ra.next();
    auto cb = rb.next();
    if (!ca || !cb) return !ca && !cb;
    if (ca->text != cb->text) return false;
  }
}

std::string common_prefix(const Side& side) {
  if (side.size() == 0) return {};
  const std::string first(side.path(0));
  std::vector<std::string_view> prefix = components(first);
  std::string joined = join_components(prefix);
  for (std::size_t i = 1; i < side.size() && !prefix.empty(); ++i) {
    const std::string_view path = side.path(i);
    // Most paths start with the prefix text itself, followed by a separator.
    if (path.starts_with(joined) &&
        (path.size() == joined.size() || (path[joined.size()] == '/' && joined != "/"))) {
      continue;
    }
    ComponentReader reader(path, false);
    std::size_t kept = 0;
    while (kept < prefix.size()) {
      auto c = reader.next();
      if (!c || c->text != prefix[kept]) break;
      ++kept;
    }
    prefix.resize(kept);
    joined = join_components(prefix);
  }
  return joined;
}

Side read_side(const std::string& input_folder, const std::string& fingerprint) {
  Side side;
  stats::read_fingerprint(fs::join(input_folder, fingerprint),
                          [&](const stats::RecordView& r) { side.add(r); });
  side.strip_common_prefix();
  return side;
}

namespace {

// A CSV file that can be read by a second reader at the same time (not a
// pipe, whose data only one reader gets, nor a ZIP archive).
bool csv_file_on_disk(const std::string& path) {
  struct stat st{};
  return stats::fingerprint_source(path) == stats::FingerprintSource::kCsvFile &&
         ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !io::is_zip_archive(path);
}

// Thrown into the second reader when its side is no longer wanted.
struct Abandoned {};

}  // namespace

std::pair<Side, Side> read_sides(const std::string& input_folder, const std::string& old_fp,
                                 const std::string& new_fp) {
  const std::string new_path = fs::join(input_folder, new_fp);
  if (!csv_file_on_disk(fs::join(input_folder, old_fp)) || !csv_file_on_disk(new_path)) {
    Side old_side = read_side(input_folder, old_fp);
    return {std::move(old_side), read_side(input_folder, new_fp)};
  }
  // Two CSV files are read at once, the new one on a second thread, which
  // prints nothing: its lines and its error come out after the old side's,
  // as when the files are read one after the other. The new side is given
  // up as soon as the old one fails.
  std::atomic<bool> abandon = false;
  auto pending = std::async(std::launch::async, [&] {
    Side side;
    try {
      io::read_csv(new_path, [&](const stats::RecordView& r) {
        if (abandon.load(std::memory_order_relaxed)) throw Abandoned{};
        side.add(r);
      });
    } catch (const Abandoned&) {
    }
    return side;
  });
  Side old_side;
  try {
    old_side = read_side(input_folder, old_fp);
  } catch (...) {
    abandon = true;
    pending.wait();
    throw;
  }
  stats::announce_reading(stats::FingerprintSource::kCsvFile, new_path);
  Side new_side = pending.get();
  new_side.strip_common_prefix();
  return {std::move(old_side), std::move(new_side)};
}

// ---------------------------------------------------------------------------
// Packed sides and matching

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::uint32_t checked_length(std::size_t n) {
  if (n >= std::numeric_limits<std::uint32_t>::max()) {
    throw Error(fmt::format("Fingerprint field of {} bytes is too long", n));
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::size_t path_length(std::string_view folder, std::string_view file) {
  // As get_path: the folder with "\\" read as "/", joined with the file.
  if (folder.empty() || (!file.empty() && file.front() == '/')) return file.size();
  const char last = folder.back();
  return folder.size() + (last == '/' || last == '\\' ? 0 : 1) + file.size();
}

void write_path(std::string_view folder, std::string_view file, char* out) {
  if (folder.empty() || (!file.empty() && file.front() == '/')) {
    std::memcpy(out, file.data(), file.size());
    return;
  }
  std::memcpy(out, folder.data(), folder.size());
  char* const folder_end = out + folder.size();
  for (char* c = out;
       (c = static_cast<char*>(std::memchr(c, '\\', static_cast<std::size_t>(folder_end - c))));
       ++c) {
    *c = '/';
  }
  out = folder_end;
  const char last = folder.back();
  if (last != '/' && last != '\\') *out++ = '/';
  std::memcpy(out, file.data(), file.size());
}

char* Side::allocate(std::size_t n) {
  if (n > left_) {
    const std::size_t size = std::max(n, kBlock);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  char* at = free_;
  free_ += n;
  left_ -= n;
  return at;
}

void Side::add(const stats::RecordView& r) {
  if (entries_.size() + 1 >= kNone) {
    throw Error(fmt::format("Fingerprint with {} records is too large", entries_.size() + 1));
  }
  const std::size_t path_size = path_length(r.folder, r.file);
  char* text = allocate(path_size + r.hash.size());
  write_path(r.folder, r.file, text);
  if (!r.hash.empty()) std::memcpy(text + path_size, r.hash.data(), r.hash.size());
  // The folder's length counts only where the path begins with the folder.
  const std::size_t folder_size = path_size == r.file.size() ? 0 : r.folder.size();
  entries_.push_back(Entry{text, checked_length(path_size), checked_length(r.hash.size()),
                           checked_length(folder_size)});
  total_size_ += r.size;  // unsigned: wraps around
}

Side::Side(std::vector<Stats>&& records) {
  if (records.size() >= kNone) {
    throw Error(fmt::format("Fingerprint with {} records is too large", records.size()));
  }
  entries_.reserve(records.size());
  for (Stats& r : records) {
    add(stats::RecordView{r.folder, r.file, r.size, r.hash});
    // Give the record's texts back now (moving them out frees them; assigning
    // an empty record would keep their buffers).
    { const Stats dropped(std::move(r)); }
  }
  std::vector<Stats>().swap(records);
}

std::string Side::strip_common_prefix() {
  std::string prefix = common_prefix(*this);
  const std::size_t count = components(prefix).size();
  if (count == 0) return prefix;
  print(fmt::format("   stripping common prefix: {}\n", prefix));
  for (Entry& e : entries_) {
    // A path that does not begin with its folder (an empty folder, a file
    // text starting with "/") stays as it is.
    if (e.folder_length == 0) continue;
    const std::string_view folder(e.text, e.folder_length);
    const std::size_t cut = cut_length(folder, count, prefix);
    // The path loses the cut part of its folder; a folder cut whole takes
    // its separator with it, leaving the file text.
    const std::size_t dropped =
        cut < folder.size() ? cut : folder.size() + (folder.back() == '/' ? 0 : 1);
    e.text += dropped;
    e.path_length -= static_cast<std::uint32_t>(dropped);
    e.folder_length -= static_cast<std::uint32_t>(cut);
  }
  return prefix;
}

void Side::clear() {
  std::vector<Entry>().swap(entries_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  free_ = nullptr;
  left_ = 0;
  total_size_ = 0;
}

std::int64_t growth(std::uint64_t old_total, std::uint64_t new_total) {
  return static_cast<std::int64_t>(new_total - old_total);
}

namespace {

// A hash map from texts to record indices, flat: open addressing with linear
// probing over 12-byte slots. A slot does not hold its key text, only the
// index of a record that has it (read back through `key_text`) and 32 bits of
// the hash to skip most foreign slots without touching the text. Entries are
// never removed; a caller marks a dead entry through its value.
class FlatMap {
 public:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t key = kNone;    // index whose text is the key; kNone: empty
    std::uint32_t value = kNone;  // the caller's
  };

  explicit FlatMap(std::size_t count) {
    std::size_t capacity = 8;
    while (capacity < count + count / 2 + 1) capacity *= 2;  // load at most 2/3
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  // The slot holding `text`, or the empty slot where it belongs (to insert,
  // set its key and value).
  template <class KeyText>
  Slot& slot(std::string_view text, const KeyText& key_text) {
    const std::uint64_t h = std::hash<std::string_view>{}(text);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (s.key == kNone) {
        s.tag = tag;
        return s;
      }
      if (s.tag == tag && key_text(s.key) == text) return s;
    }
  }

 private:
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

template <class T>
void release(T& container) {
  T().swap(container);
}

}  // namespace

DiffResult compare(Side old_side, Side new_side) {
  DiffResult result;
  result.growth = growth(old_side.total_size(), new_side.total_size());
  const auto old_n = static_cast<std::uint32_t>(old_side.size());
  const auto new_n = static_cast<std::uint32_t>(new_side.size());

  // The matching works on indices; the path texts are copied into the result
  // at the end, the old ones before the old side is let go.
  std::vector<std::uint32_t> unchanged, modified, unmatched, removed;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moved;
  std::vector<std::uint8_t> in_map(old_n, 0);

  {
    // Step 3: the old records by path; a later record with the same path
    // takes the place of the earlier. `in_map` tells which old records the
    // map still holds: taking one out clears its flag.
    const auto old_path = [&](std::uint32_t i) { return old_side.path(i); };
    FlatMap old_by_path(old_n);
    for (std::uint32_t i = 0; i < old_n; ++i) {
      auto& s = old_by_path.slot(old_side.path(i), old_path);
      if (s.key != kNone) in_map[s.value] = 0;
      s.key = s.value = i;
      in_map[i] = 1;
    }

    // Step 4: each new record by path; the rest wait for step 5.
    for (std::uint32_t j = 0; j < new_n; ++j) {
      const auto& s = old_by_path.slot(new_side.path(j), old_path);
      if (s.key != kNone && in_map[s.value]) {
        in_map[s.value] = 0;
        (old_side.hash(s.value) == new_side.hash(j) ? unchanged : modified).push_back(j);
      } else {
        unmatched.push_back(j);
      }
    }
  }

  {
    // The unmatched new records by checksum. Every one is kept: one chain per
    // checksum, in new-list order, with the head in the map (kNone once the
    // chain is used up) and the links in `next`.
    const auto count = static_cast<std::uint32_t>(unmatched.size());
    const auto new_hash = [&](std::uint32_t k) { return new_side.hash(unmatched[k]); };
    std::vector<std::uint32_t> next(count, kNone);
    std::vector<std::uint8_t> taken(count, 0);
    FlatMap new_by_hash(count);
    for (std::uint32_t k = count; k-- > 0;) {
      auto& s = new_by_hash.slot(new_hash(k), new_hash);
      if (s.key == kNone) s.key = k;
      next[k] = s.value;
      s.value = k;
    }

    // Step 5: the old records still in the map, in old-list order.
    for (std::uint32_t i = 0; i < old_n; ++i) {
      if (!in_map[i]) continue;
      auto& s = new_by_hash.slot(old_side.hash(i), new_hash);
      if (s.key == kNone || s.value == kNone) {
        removed.push_back(i);
        continue;
      }
      const std::uint32_t k = s.value;
      s.value = next[k];
      taken[k] = 1;
      const std::uint32_t j = unmatched[k];
      if (same_path(old_side.path(i), new_side.path(j))) {
        print(fmt::format("   unexpected match: {} with {}\n", old_side.path(i), new_side.path(j)));
      } else {
        moved.emplace_back(i, j);
      }
    }

    // Step 6: what is left of the new records, in new-list order.
    std::size_t left = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (!taken[k]) unmatched[left++] = unmatched[k];
    }
    unmatched.resize(left);
  }
  release(in_map);

  result.moved.reserve(moved.size());
  for (const auto& [i, j] : moved) result.moved.emplace_back(old_side.path(i), new_side.path(j));
  release(moved);
  result.removed.reserve(removed.size());
  for (const auto i : removed) result.removed.emplace_back(old_side.path(i));
  release(removed);
  old_side.clear();

  const auto fill = [&](std::vector<std::string>& out, std::vector<std::uint32_t>& indices) {
    out.reserve(indices.size());
    for (const auto j : indices) out.emplace_back(new_side.path(j));
    release(indices);
  };
  fill(result.unchanged, unchanged);
  fill(result.modified, modified);
  fill(result.added, unmatched);
  return result;
}

DiffResult compare(std::vector<Stats> old_records, std::vector<Stats> new_records) {
  return compare(Side(std::move(old_records)), Side(std::move(new_records)));
}

}  // namespace diff

}  // namespace vorbix::cmd
