// One side of a comparison packed for matching, the path texts as the
// comparison reads them, and the reading of both sides.
#pragma once

#include <cstdint>
#include <cstdlib>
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

// Packs a checksum of 32 lowercase hex digits into its 16 bytes; false (and
// `out` undefined) for any other text, uppercase digits included.
// pack_hex_words does the same without vector instructions: the way where
// there are none, kept callable to be checked against the other.
bool pack_hex(std::string_view hash, char* out);
bool pack_hex_words(std::string_view hash, char* out);

// Texts laid back to back in blocks of 64 KiB that never move, so views into
// them stay valid for as long as the store lives (the comparison's result
// keeps the new side's store for its unchanged paths).
class TextStore {
 public:
  // Room for `n` more bytes.
  char* allocate(std::size_t n);

  // Memory for large tables: `size` bytes, aligned and advised for huge
  // pages when `huge`; freed with Free.
  static void* block(std::size_t size, bool huge);
  struct Free {
    void operator()(void* block) const { std::free(block); }
  };

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kHugeBlock = 2 * 1024 * 1024;
  static constexpr std::size_t kHugeFrom = 4 * 1024 * 1024;  // bytes held before
  std::vector<std::unique_ptr<char[], Free>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t held_ = 0;
};

// A record's checksum as the comparison matches it: two keys are equal
// exactly when the checksum texts are. The usual 32 lowercase hex digits are
// held as their 16 bytes (`packed`); any other text as it is.
struct HashKey {
  std::string_view bytes;
  bool packed = false;
  bool operator==(const HashKey&) const = default;
};

// One side packed for matching: every record's path and checksum lie back to
// back in a TextStore (the checksum as 16 bytes when it is 32 lowercase hex
// digits); per record only a 16-byte entry is kept beside them, and the
// folder's length until the common prefix is cut. The sum of the sizes is
// kept with wrap-around.
class Side {
 public:
  Side() = default;
  // Takes the records apart one by one, freeing each as it goes.
  explicit Side(std::vector<inventory::Stats>&& records);

  // Packs one more record.
  void add(const inventory::RecordView& record);

  std::size_t size() const { return size_; }
  std::string_view path(std::size_t i) const {
    const Entry& e = entry(i);
    return {e.text, e.path_length};
  }
  // The checksum text as it was read.
  std::string hash(std::size_t i) const;
  HashKey hash_key(std::size_t i) const {
    const Entry& e = entry(i);
    if (e.hash_length == kPacked) return {{e.text + e.path_length, kPackedSize}, true};
    return {{e.text + e.path_length, e.hash_length}, false};
  }
  std::uint64_t total_size() const { return total_size_; }

  // Strips the common prefix (common_prefix) from every record's folder,
  // cutting each folder after as many components as the prefix has (never
  // more than the folder holds; a remainder without any component becomes
  // empty). Reports the item "   stripping common prefix: {prefix}" when the
  // prefix is not empty. Returns the prefix. The folders' lengths are let go
  // afterwards: a side is cut once.
  std::string strip_common_prefix(ui::Reporter& reporter);

  // The store the paths lie in, for views that outlive the side.
  std::shared_ptr<const TextStore> texts() const { return store_; }

  // Gives the memory back (views kept through texts() stay valid); the side
  // is then empty.
  void clear();

 private:
  static constexpr std::uint32_t kPacked = 0xFFFFFFFF;
  static constexpr std::size_t kPackedSize = 16;

  struct Entry {
    const char* text;  // the path, then the checksum
    std::uint32_t path_length;
    std::uint32_t hash_length;  // kPacked: 16 bytes of a hex checksum
  };
  // The entries in chunks of 2 MiB that never move: a growing side copies
  // none and touches each page once (past the first chunk, huge pages).
  static constexpr std::size_t kChunkShift = 17;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkShift;
  const Entry& entry(std::size_t i) const { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }
  Entry& entry(std::size_t i) { return chunks_[i >> kChunkShift][i & (kChunk - 1)]; }

  std::shared_ptr<TextStore> store_;
  std::vector<std::unique_ptr<Entry[], TextStore::Free>> chunks_;
  std::size_t size_ = 0;
  // Per record, the length of the folder text its path begins with; 0 when
  // the path is the file text alone. Only the prefix cut needs them.
  std::vector<std::uint32_t> folder_lengths_;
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
// the new side reports, and failing with the first error in that order. A
// new side in a regular file (CSV, fp or ZIP) is read while the old side is.
std::pair<Side, Side> read_sides(const std::string& input_folder, const std::string& old_fp,
                                 const std::string& new_fp, ui::Reporter& reporter);

}  // namespace vorbix::diff
