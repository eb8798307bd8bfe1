// The comparison of an old and a new fingerprint.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diff/side.hpp"
#include "inventory/record.hpp"
#include "ui/reporter.hpp"

namespace vorbix::diff {

// A list of path texts. The comparison hands it views into the side the
// paths were read into and the list keeps that side's texts alive, so a list
// of (mostly) every path costs 16 bytes a path and no text of its own. Texts
// added with push_back are copied into storage the list shares with its
// copies (a copy's views stay valid whatever either list does next).
class PathList {
 public:
  using value_type = std::string_view;
  using iterator = std::vector<std::string_view>::iterator;
  using const_iterator = std::vector<std::string_view>::const_iterator;

  PathList() = default;
  PathList(std::initializer_list<std::string_view> paths);
  PathList(const std::vector<std::string>& paths);

  // Copies `path` into the list's own storage.
  void push_back(std::string_view path);
  // Adds a view into texts that `owner` keeps alive.
  void push_view(std::string_view path, const std::shared_ptr<const void>& owner);
  void reserve(std::size_t n) { paths_.reserve(n); }

  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  std::string_view operator[](std::size_t i) const { return paths_[i]; }
  iterator begin() { return paths_.begin(); }
  iterator end() { return paths_.end(); }
  const_iterator begin() const { return paths_.begin(); }
  const_iterator end() const { return paths_.end(); }

  // Equal when the texts are, in order, wherever they are kept.
  friend bool operator==(const PathList& a, const PathList& b) { return a.paths_ == b.paths_; }

 private:
  std::vector<std::string_view> paths_;
  std::vector<std::shared_ptr<const void>> owners_;  // what the views point into
  std::shared_ptr<std::deque<std::string>> copies_;  // deque: the texts never move
};

// The outcome of one comparison. Paths are get_path of a record after prefix
// stripping. unchanged and modified follow the order of the new fingerprint;
// moved, removed and added follow no promised order (this implementation
// gives removed and moved in old-list order, added in new-list order). No
// report prints the unchanged paths: they are views into the new side's
// texts, not texts of their own.
struct DiffResult {
  PathList unchanged;
  std::vector<std::string> added;
  std::vector<std::pair<std::string, std::string>> moved;  // (old path, new path)
  std::vector<std::string> removed;
  std::vector<std::string> modified;
  std::int64_t growth = 0;

  // unchanged + moved + removed + modified
  std::uint64_t old_count() const;
  // unchanged + moved + added + modified
  std::uint64_t new_count() const;

  bool operator==(const DiffResult&) const = default;
};

// new total minus old total, with 64-bit wrap-around, as a signed number.
std::int64_t growth(std::uint64_t old_total, std::uint64_t new_total);

// The matching (by path, then by checksum for moved files), linear in the number of records
// (flat hash maps keyed by the sides' texts); on large sides the matching by
// path is split by the paths' hashes over two threads. Reports an item
// "   unexpected match: {old} with {new}" for an old and a new path that
// differ as texts but not as paths. Takes the sides over and lets the old
// one go before the bulk of the result's texts is made.
DiffResult compare(Side old_side, Side new_side, ui::Reporter& reporter);

// The same on record lists that are already stripped (for tests).
DiffResult compare(std::vector<inventory::Stats> old_records, std::vector<inventory::Stats> new_records,
                   ui::Reporter& reporter);

}  // namespace vorbix::diff
