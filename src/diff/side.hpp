// One side of a comparison packed for matching, the path texts as the
// comparison reads them, and the reading of both sides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/record.hpp"
#include "ui/reporter.hpp"

namespace vorbix::diff {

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
  // empty). Reports the item "   stripping common prefix: {prefix}" when the
  // prefix is not empty. Returns the prefix.
  std::string strip_common_prefix(ui::Reporter& reporter);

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
// text, read with read_fingerprint and packed as it is read, common prefix
// stripped.
Side read_side(const std::string& input_folder, const std::string& fingerprint,
               ui::Reporter& reporter);

// Both sides, reporting exactly what read_side of the old side and then of
// the new side reports, and failing with the first error in that order. Two
// CSV files are read at the same time.
std::pair<Side, Side> read_sides(const std::string& input_folder, const std::string& old_fp,
                                 const std::string& new_fp, ui::Reporter& reporter);

}  // namespace vorbix::diff
