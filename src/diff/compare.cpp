#include "diff/compare.hpp"

#include <functional>
#include <future>
#include <limits>
#include <system_error>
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
// has it (read back through the caller's `key_of`) and the key's 32-bit hash
// to skip most foreign slots without touching the text. Entries are never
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

std::uint32_t hash_of(std::string_view text) {
  const std::uint64_t h = std::hash<std::string_view>{}(text);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}
std::uint32_t hash_of(const HashKey& key) {
  return hash_of(key.bytes) ^ static_cast<std::uint32_t>(key.packed);
}

template <class Slot>
class FlatMap {
 public:
  // `spent_bits`: leading bits of the hash that are the same for every key
  // (they chose the map), left out of the slot's place.
  explicit FlatMap(std::size_t count, unsigned spent_bits = 0)
      : slots_(count + count / 3 + 1), spent_bits_(spent_bits) {}

  // The slot holding `key`, or the empty slot where it belongs (to insert,
  // set its key).
  template <class Key, class KeyOf>
  Slot& slot(const Key& key, const KeyOf& key_of) {
    return slot(key, hash_of(key), key_of);
  }
  // The same with the key's hash_of already at hand.
  template <class Key, class KeyOf>
  Slot& slot(const Key& key, std::uint32_t h, const KeyOf& key_of) {
    const std::size_t n = slots_.size();
    const auto scaled = static_cast<std::uint32_t>(h << spent_bits_);
    std::size_t at = static_cast<std::size_t>(static_cast<std::uint64_t>(scaled) * n >> 32);
    for (;;) {
      Slot& s = slots_[at];
      if (s.key == kNone) {
        s.tag = h;
        return s;
      }
      if (s.tag == h && key_of(s.key) == key) return s;
      if (++at == n) at = 0;
    }
  }

 private:
  std::vector<Slot> slots_;
  unsigned spent_bits_;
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

// Steps 3 and 4 for the paths whose hash (`old_hash` of each old record,
// `new_hash` of each new one) has `part` as its top bit, or for all paths
// when `parts` is 1. Every record with a given path text falls in the same
// part, so each part sees all of its paths' records in list order and
// decides them as one pass over all paths would; parts touch disjoint
// elements of `in_map` and `outcome`.
//
// Step 3: the old records by path; a later record with the same path takes
// the place of the earlier. `in_map` tells which old records the map still
// holds: taking one out clears its flag. Step 4: each new record by path,
// its outcome unchanged, modified or (waiting for step 5) unmatched.
template <class OldHash, class NewHash>
void match_by_path(const Side& old_side, const Side& new_side, unsigned part, unsigned parts,
                   const OldHash& old_hash, const NewHash& new_hash,
                   std::vector<std::uint8_t>& in_map, std::vector<std::uint8_t>& outcome) {
  const auto old_n = static_cast<std::uint32_t>(old_side.size());
  const auto new_n = static_cast<std::uint32_t>(new_side.size());
  const unsigned spent_bits = parts == 1 ? 0 : 1;
  const auto mine = [&](std::uint32_t h) { return parts == 1 || h >> 31 == part; };
  std::size_t count = old_n;
  if (parts > 1) {
    count = 0;
    for (std::uint32_t i = 0; i < old_n; ++i) count += mine(old_hash(i));
  }
  const auto old_path = [&](std::uint32_t i) { return old_side.path(i); };
  FlatMap<KeySlot> old_by_path(count, spent_bits);
  for (std::uint32_t i = 0; i < old_n; ++i) {
    const std::uint32_t h = old_hash(i);
    if (!mine(h)) continue;
    auto& s = old_by_path.slot(old_side.path(i), h, old_path);
    if (s.key != kNone) in_map[s.key] = 0;
    s.key = i;
    in_map[i] = 1;
  }
  for (std::uint32_t j = 0; j < new_n; ++j) {
    const std::uint32_t h = new_hash(j);
    if (!mine(h)) continue;
    const auto& s = old_by_path.slot(new_side.path(j), h, old_path);
    if (s.key != kNone && in_map[s.key]) {
      in_map[s.key] = 0;
      outcome[j] = old_side.hash_key(s.key) == new_side.hash_key(j) ? kUnchanged : kModified;
    } else {
      outcome[j] = kUnmatched;
    }
  }
}

// Runs work(0) and work(1) at the same time, the second on a thread of its
// own (one after the other when no thread can be had: they are
// independent); the first failure is passed on once both are done.
template <class Work>
void on_both_cores(const Work& work) {
  std::future<void> other;
  try {
    other = std::async(std::launch::async, [&] { work(1); });
  } catch (const std::system_error&) {
    work(0);
    work(1);
    return;
  }
  try {
    work(0);
  } catch (...) {
    other.wait();
    throw;
  }
  other.get();
}

// The records' indices, sorted by the matching.
struct Matching {
  std::vector<std::uint32_t> unchanged, modified, unmatched, removed;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moved;
};

// Steps 3 and 4, per part of the paths' hashes, each part on a core of its
// own: the new records matched by path, each unchanged, modified or
// unmatched, in new-list order. The old records not matched stay marked in
// `in_map`.
void match_paths(const Side& old_side, const Side& new_side, std::vector<std::uint8_t>& in_map,
                 Matching& m) {
  const auto old_n = static_cast<std::uint32_t>(old_side.size());
  const auto new_n = static_cast<std::uint32_t>(new_side.size());
  std::vector<std::uint8_t> outcome(new_n);
  const bool split = old_n + new_n >= kParallelFrom && std::thread::hardware_concurrency() > 1;
  if (!split) {
    const auto old_hash = [&](std::uint32_t i) { return hash_of(old_side.path(i)); };
    const auto new_hash = [&](std::uint32_t j) { return hash_of(new_side.path(j)); };
    match_by_path(old_side, new_side, 0, 1, old_hash, new_hash, in_map, outcome);
  } else {
    // Every path is hashed once, each half of each list by one thread;
    // then each thread takes the paths of one part.
    std::vector<std::uint32_t> old_hashes(old_n), new_hashes(new_n);
    on_both_cores([&](unsigned half) {
      for (std::uint32_t i = half * (old_n / 2), end = half ? old_n : old_n / 2; i < end; ++i) {
        old_hashes[i] = hash_of(old_side.path(i));
      }
      for (std::uint32_t j = half * (new_n / 2), end = half ? new_n : new_n / 2; j < end; ++j) {
        new_hashes[j] = hash_of(new_side.path(j));
      }
    });
    const auto old_hash = [&](std::uint32_t i) { return old_hashes[i]; };
    const auto new_hash = [&](std::uint32_t j) { return new_hashes[j]; };
    on_both_cores([&](unsigned part) {
      match_by_path(old_side, new_side, part, 2, old_hash, new_hash, in_map, outcome);
    });
  }
  for (std::uint32_t j = 0; j < new_n; ++j) {
    (outcome[j] == kUnchanged ? m.unchanged : outcome[j] == kModified ? m.modified : m.unmatched)
        .push_back(j);
  }
}

// Steps 5 and 6: the old records still in `in_map`, in old-list order,
// matched by checksum with the unmatched new records (moved) or removed;
// what is left of the new records, in new-list order, is added.
void match_checksums(const Side& old_side, const Side& new_side,
                     const std::vector<std::uint8_t>& in_map, Matching& m, ui::Reporter& reporter) {
  const auto old_n = static_cast<std::uint32_t>(old_side.size());
  std::vector<std::uint32_t>& unmatched = m.unmatched;
  // Every unmatched new record is kept: one chain per checksum, in new-list
  // order, with the head in the map (kNone once the chain is used up) and
  // the links in `next`.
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

  for (std::uint32_t i = 0; i < old_n; ++i) {
    if (!in_map[i]) continue;
    auto& s = new_by_hash.slot(old_side.hash_key(i), new_hash);
    if (s.key == kNone || s.value == kNone) {
      m.removed.push_back(i);
      continue;
    }
    const std::uint32_t k = s.value;
    s.value = next[k];
    taken[k] = 1;
    const std::uint32_t j = unmatched[k];
    if (same_path(old_side.path(i), new_side.path(j))) {
      reporter.item(fmt::format("   unexpected match: {} with {}", old_side.path(i), new_side.path(j)));
    } else {
      m.moved.emplace_back(i, j);
    }
  }

  std::size_t left = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (!taken[k]) unmatched[left++] = unmatched[k];
  }
  unmatched.resize(left);
}

// The paths the reports may print, copied into `result`: the old ones before
// the old side is let go; the unchanged ones as views into the new side's
// texts.
void collect(Side& old_side, const Side& new_side, Matching& m, DiffResult& result) {
  result.moved.reserve(m.moved.size());
  for (const auto& [i, j] : m.moved) result.moved.emplace_back(old_side.path(i), new_side.path(j));
  release(m.moved);
  result.removed.reserve(m.removed.size());
  for (const auto i : m.removed) result.removed.emplace_back(old_side.path(i));
  release(m.removed);
  old_side.clear();

  // The unchanged paths are the bulk: views into the new side's texts.
  const std::shared_ptr<const void> new_texts = new_side.texts();
  result.unchanged.reserve(m.unchanged.size());
  for (const auto j : m.unchanged) result.unchanged.push_view(new_side.path(j), new_texts);
  release(m.unchanged);
  const auto fill = [&](std::vector<std::string>& out, std::vector<std::uint32_t>& indices) {
    out.reserve(indices.size());
    for (const auto j : indices) out.emplace_back(new_side.path(j));
    release(indices);
  };
  fill(result.modified, m.modified);
  fill(result.added, m.unmatched);
}

}  // namespace

DiffResult compare(Side old_side, Side new_side, ui::Reporter& reporter) {
  DiffResult result;
  result.growth = growth(old_side.total_size(), new_side.total_size());
  const auto old_n = static_cast<std::uint32_t>(old_side.size());
  const auto new_n = static_cast<std::uint32_t>(new_side.size());

  // The matching works on indices; at the end the few paths the reports may
  // print are copied into the result.
  Matching matching;
  std::vector<std::uint8_t> in_map(old_n, 0);
  // Counted by the records each stage has been through: the new ones by
  // path, then the old ones by checksum.
  ui::Task progress = reporter.task(std::string(ui::steps::kComparing), "records", false,
                                    std::uint64_t{old_n} + std::uint64_t{new_n}, 0);
  match_paths(old_side, new_side, in_map, matching);
  progress.add(new_n, 0);
  match_checksums(old_side, new_side, in_map, matching, reporter);
  progress.add(old_n, 0);
  release(in_map);
  progress.end();
  collect(old_side, new_side, matching, result);
  return result;
}

DiffResult compare(std::vector<inventory::Stats> old_records, std::vector<inventory::Stats> new_records,
                   ui::Reporter& reporter) {
  return compare(Side(std::move(old_records)), Side(std::move(new_records)), reporter);
}

}  // namespace vorbix::diff
