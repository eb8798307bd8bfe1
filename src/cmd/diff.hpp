// diff: the comparison of an old and a new fingerprint and its three report
// forms (text, full JSON, JSON summary).
//
// The engine is split into functions that tests can call directly:
//   Side              one side packed into a single text buffer, which the
//                     maps read their keys from (a few dozen bytes per record
//                     instead of a Stats record with three strings)
//   read_side         one side, read, packed and with its common prefix
//                     stripped; read_sides both
//   compare           the matching of two sides into a DiffResult
//   report_text, to_json, to_json_summary   the three report forms
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory/stats.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

// The outcome of one comparison. Paths are get_path of a record after prefix
// stripping. unchanged and modified follow the order of the new fingerprint;
// moved, removed and added follow no promised order (this implementation
// gives removed and moved in old-list order, added in new-list order).
struct DiffResult {
  std::vector<std::string> unchanged;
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

struct DiffArgs {
  std::string old_fp;
  std::string new_fp;
  bool json = false;
  // Accepted and without effect.
  std::string old_prefix;
  std::string new_prefix;

  static void define(CLI::App& sub, DiffArgs& into);
  // Reads the old side, then the new side (relative to the input folder), and
  // matches them.
  DiffResult run(const Arguments& args) const;
};

// The display form: eight lines, each ending in "\n".
std::string report_text(const DiffResult& result);
std::ostream& operator<<(std::ostream& out, const DiffResult& result);

// The full JSON document: added, growth, modified, moved, new_count,
// old_count, removed (no unchanged paths).
nlohmann::json to_json(const DiffResult& result);
// The JSON summary: the counts and the growth.
nlohmann::json to_json_summary(const DiffResult& result);

namespace diff {

// The path components of a path text, as the comparison sees them: a leading
// root ("/"), a leading "." , ".." and names; empty and inner "." components
// are dropped. The views point into `path`.
std::vector<std::string_view> components(std::string_view path);

// Component-wise equality ("a//b" equals "a/./b" equals "a/b/").
bool same_path(std::string_view a, std::string_view b);

// The length of get_path of a record with this folder and file, and that
// path written into `out`, which must hold that many bytes (no temporary
// string per record).
std::size_t path_length(std::string_view folder, std::string_view file);
void write_path(std::string_view folder, std::string_view file, char* out);

// One side packed for matching: every record's path and hash text lie back to
// back in blocks of 64 KiB, small enough to be carved from the memory that
// the records' own texts give back while the side is packed; the sum of the
// sizes is kept with wrap-around.
class Side {
 public:
  Side() = default;
  // Takes the records apart one by one, freeing each as it goes.
  explicit Side(std::vector<stats::Stats>&& records);

  // Packs one more record.
  void add(const stats::RecordView& record);

  std::size_t size() const { return entries_.size(); }
  std::string_view path(std::size_t i) const {
    const Entry& e = entries_[i];
    return {e.text, e.path_length};
  }
  std::string_view hash(std::size_t i) const {
    const Entry& e = entries_[i];
    return {e.text + e.path_length, e.hash_length};
  }
  std::uint64_t total_size() const { return total_size_; }

  // Strips the common prefix (common_prefix) from every record's folder,
  // cutting each folder after as many components as the prefix has (never
  // more than the folder holds; a remainder without any component becomes
  // empty). Prints "   stripping common prefix: {prefix}" when the prefix is
  // not empty. Returns the prefix.
  std::string strip_common_prefix();

  // Gives the memory back; the side is then empty.
  void clear();

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  char* allocate(std::size_t n);

  struct Entry {
    const char* text;  // the path, then the hash
    std::uint32_t path_length;
    std::uint32_t hash_length;
    // The length of the folder text the path begins with; 0 when the path
    // is the file text alone.
    std::uint32_t folder_length;
  };
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
  std::vector<Entry> entries_;
  std::uint64_t total_size_ = 0;
};

// The common prefix of the side's paths, as components joined back into a
// path text ("/" for the root, names joined with "/"); empty when there are
// no records or no common leading component.
std::string common_prefix(const Side& side);

// One side of a comparison: the input folder joined with the fingerprint
// text, read with stats::read_fingerprint and packed as it is read, common
// prefix stripped.
Side read_side(const std::string& input_folder, const std::string& fingerprint);

// Both sides, printing exactly what read_side of the old side and then of
// the new side prints, and failing with the first error in that order. Two
// CSV files are read at the same time.
std::pair<Side, Side> read_sides(const std::string& input_folder, const std::string& old_fp,
                                 const std::string& new_fp);

// new total minus old total, with 64-bit wrap-around, as a signed number.
std::int64_t growth(std::uint64_t old_total, std::uint64_t new_total);

// The matching (by path, then by checksum for moved files), linear in the number of records
// (flat hash maps keyed by the sides' texts). Prints an
// "   unexpected match: " line for an old and a new path that differ as texts
// but not as paths. Takes the sides over and lets the old one go before the
// bulk of the result's texts is made.
DiffResult compare(Side old_side, Side new_side);

// The same on record lists that are already stripped (for tests).
DiffResult compare(std::vector<stats::Stats> old_records, std::vector<stats::Stats> new_records);

}  // namespace diff

}  // namespace vorbix::cmd
