#include "diff/compare.hpp"

#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace vorbix::diff {

std::uint64_t DiffResult::old_count() const {
  return unchanged.size() + moved.size() + removed.size() + modified.size();
}

std::uint64_t DiffResult::new_count() const {
  return unchanged.size() + moved.size() + added.size() + modified.size();
}

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::int64_t growth(std::uint64_t old_total, std::uint64_t new_total) {
  return static_cast<std::int64_t>(new_total - old_total);
}

namespace {

// Hash maps from texts to record indices, flat: open addressing with linear
// probing. A slot does not hold its key text, only the index of a record that
// has it (read back through the caller's `key_of`) and 32 bits of the hash to
// skip most foreign slots without touching the text. Entries are never
// removed; a caller marks a dead entry through its value. The slot count
// need not be a power of two (the hash is scaled onto it), which keeps the
// largest map, one slot per old record, at 8 bytes a record at most 3/4 full.
struct KeySlot {
  std::uint32_t tag = 0;
  std::uint32_t key = kNone;  // index whose text is the key; kNone: empty
};
struct ValueSlot {
  std::uint32_t tag = 0;
  std::uint32_t key = kNone;
  std::uint32_t value = kNone;  // the caller's
};

std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }
std::uint64_t hash_of(const HashKey& key) {
  return std::hash<std::string_view>{}(key.bytes) ^ static_cast<std::uint64_t>(key.packed);
}

template <class Slot>
class FlatMap {
 public:
  explicit FlatMap(std::size_t count) : slots_(count + count / 3 + 1) {}

  // The slot holding `key`, or the empty slot where it belongs (to insert,
  // set its key).
  template <class Key, class KeyOf>
  Slot& slot(const Key& key, const KeyOf& key_of) {
    return slot(key, hash_of(key), key_of);
  }
  // The same with the key's hash_of already at hand.
  template <class Key, class KeyOf>
  Slot& slot(const Key& key, std::uint64_t h, const KeyOf& key_of) {
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t n = slots_.size();
    std::size_t at = static_cast<std::size_t>((h & 0xFFFFFFFFu) * n >> 32);
    for (;;) {
      Slot& s = slots_[at];
      if (s.key == kNone) {
        s.tag = tag;
        return s;
      }
      if (s.tag == tag && key_of(s.key) == key) return s;
      if (++at == n) at = 0;
    }
  }

 private:
  std::vector<Slot> slots_;
};

template <class T>
void release(T& container) {
  T().swap(container);
}

}  // namespace

PathList::PathList(std::initializer_list<std::string_view> paths) {
  for (const auto path : paths) push_back(path);
}

PathList::PathList(const std::vector<std::string>& paths) {
  for (const auto& path : paths) push_back(path);
}

void PathList::push_back(std::string_view path) {
  if (!copies_) {
    copies_ = std::make_shared<std::deque<std::string>>();
    owners_.push_back(copies_);
  }
  paths_.push_back(copies_->emplace_back(path));
}

void PathList::push_view(std::string_view path, const std::shared_ptr<const void>& owner) {
  if (owners_.empty() || owners_.back() != owner) owners_.push_back(owner);
  paths_.push_back(path);
}

namespace {

// Below this many records in all, a second thread costs more than it saves.
constexpr std::size_t kParallelFrom = 1 << 15;

enum : std::uint8_t { kUnchanged, kModified, kUnmatched };

// Steps 3 and 4 for the paths whose hash falls in `part` of `parts`. Every
// record with a given path text falls in the same part, so each part sees
// all of its paths' records in list order and decides them as one pass over
// all paths would; parts touch disjoint elements of `in_map` and `outcome`.
//
// Step 3: the old records by path; a later record with the same path takes
// the place of the earlier. `in_map` tells which old records the map still
// holds: taking one out clears its flag. Step 4: each new record by path,
// its outcome unchanged, modified or (waiting for step 5) unmatched.
void match_by_path(const Side& old_side, const Side& new_side, unsigned part, unsigned parts,
                   std::vector<std::uint8_t>& in_map, std::vector<std::uint8_t>& outcome) {
  const auto old_n = static_cast<std::uint32_t>(old_side.size());
  const auto new_n = static_cast<std::uint32_t>(new_side.size());
  const auto part_of = [&](std::uint64_t h) { return parts == 1 ? 0u : static_cast<unsigned>(h >> 63); };
  std::size_t count = old_n;
  if (parts > 1) {
    count = 0;
    for (std::uint32_t i = 0; i < old_n; ++i) count += part_of(hash_of(old_side.path(i))) == part;
  }
  const auto old_path = [&](std::uint32_t i) { return old_side.path(i); };
  FlatMap<KeySlot> old_by_path(count);
  for (std::uint32_t i = 0; i < old_n; ++i) {
    const std::string_view path = old_side.path(i);
    const std::uint64_t h = hash_of(path);
    if (part_of(h) != part) continue;
    auto& s = old_by_path.slot(path, h, old_path);
    if (s.key != kNone) in_map[s.key] = 0;
    s.key = i;
    in_map[i] = 1;
  }
  for (std::uint32_t j = 0; j < new_n; ++j) {
    const std::string_view path = new_side.path(j);
    const std::uint64_t h = hash_of(path);
    if (part_of(h) != part) continue;
    const auto& s = old_by_path.slot(path, h, old_path);
    if (s.key != kNone && in_map[s.key]) {
      in_map[s.key] = 0;
      outcome[j] = old_side.hash_key(s.key) == new_side.hash_key(j) ? kUnchanged : kModified;
    } else {
      outcome[j] = kUnmatched;
    }
  }
}

}  // namespace

DiffResult compare(Side old_side, Side new_side, ui::Reporter& reporter) {
  DiffResult result;
  result.growth = growth(old_side.total_size(), new_side.total_size());
  const auto old_n = static_cast<std::uint32_t>(old_side.size());
  const auto new_n = static_cast<std::uint32_t>(new_side.size());

  // The matching works on indices. At the end the few paths the reports may
  // print are copied into the result (the old ones before the old side is
  // let go); the unchanged ones become views into the new side's texts.
  std::vector<std::uint32_t> unchanged, modified, unmatched, removed;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moved;
  std::vector<std::uint8_t> in_map(old_n, 0);

  {
    // Steps 3 and 4, per part of the paths' hashes, each part on a core of
    // its own; the outcome of each new record is merged in new-list order.
    std::vector<std::uint8_t> outcome(new_n);
    const unsigned parts = old_n + new_n >= kParallelFrom && std::thread::hardware_concurrency() > 1 ? 2 : 1;
    if (parts == 1) {
      match_by_path(old_side, new_side, 0, 1, in_map, outcome);
    } else {
      auto other = std::async(std::launch::async, [&] {
        match_by_path(old_side, new_side, 1, parts, in_map, outcome);
      });
      match_by_path(old_side, new_side, 0, parts, in_map, outcome);
      other.get();
    }
    for (std::uint32_t j = 0; j < new_n; ++j) {
      (outcome[j] == kUnchanged ? unchanged : outcome[j] == kModified ? modified : unmatched)
          .push_back(j);
    }
  }

  {
    // The unmatched new records by checksum. Every one is kept: one chain per
    // checksum, in new-list order, with the head in the map (kNone once the
    // chain is used up) and the links in `next`.
    const auto count = static_cast<std::uint32_t>(unmatched.size());
    const auto new_hash = [&](std::uint32_t k) { return new_side.hash_key(unmatched[k]); };
    std::vector<std::uint32_t> next(count, kNone);
    std::vector<std::uint8_t> taken(count, 0);
    FlatMap<ValueSlot> new_by_hash(count);
    for (std::uint32_t k = count; k-- > 0;) {
      auto& s = new_by_hash.slot(new_hash(k), new_hash);
      if (s.key == kNone) s.key = k;
      next[k] = s.value;
      s.value = k;
    }

    // Step 5: the old records still in the map, in old-list order.
    for (std::uint32_t i = 0; i < old_n; ++i) {
      if (!in_map[i]) continue;
      auto& s = new_by_hash.slot(old_side.hash_key(i), new_hash);
      if (s.key == kNone || s.value == kNone) {
        removed.push_back(i);
        continue;
      }
      const std::uint32_t k = s.value;
      s.value = next[k];
      taken[k] = 1;
      const std::uint32_t j = unmatched[k];
      if (same_path(old_side.path(i), new_side.path(j))) {
        reporter.item(fmt::format("   unexpected match: {} with {}", old_side.path(i), new_side.path(j)));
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

  // The unchanged paths are the bulk: views into the new side's texts.
  const std::shared_ptr<const void> new_texts = new_side.texts();
  result.unchanged.reserve(unchanged.size());
  for (const auto j : unchanged) result.unchanged.push_view(new_side.path(j), new_texts);
  release(unchanged);
  const auto fill = [&](std::vector<std::string>& out, std::vector<std::uint32_t>& indices) {
    out.reserve(indices.size());
    for (const auto j : indices) out.emplace_back(new_side.path(j));
    release(indices);
  };
  fill(result.modified, modified);
  fill(result.added, unmatched);
  return result;
}

DiffResult compare(std::vector<stats::Stats> old_records, std::vector<stats::Stats> new_records,
                   ui::Reporter& reporter) {
  return compare(Side(std::move(old_records)), Side(std::move(new_records)), reporter);
}

}  // namespace vorbix::diff
