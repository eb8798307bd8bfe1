// The inventory record: one file with its size and checksum, as the walk,
// the fp and CSV readers and the ZIP reader give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorbix::inventory {

// One file of an inventory.
struct Stats {
  std::string folder;  // the folder holding the file, "/"-separated
  std::string file;    // the name relative to folder
  std::uint64_t size = 0;
  std::string hash;  // 32 lowercase hex digits of the MD5 digest

  // A record for the regular file at `path` (folder joined with the entry's
  // name): size from the entry's own metadata (a link is not followed), hash
  // of the contents. Made as the walk makes its records (inventory/walk.cpp).
  static Stats create(std::string folder, const std::string& entry_path, std::string path);

  bool operator==(const Stats&) const = default;
};

// A record whose texts belong to its reader; valid only during the call it
// is handed to.
struct RecordView {
  std::string_view folder;
  std::string_view file;
  std::uint64_t size = 0;
  std::string_view hash;
};
using RecordSink = std::function<void(const RecordView&)>;

Stats to_stats(const RecordView& record);

// folder with "\" turned into "/", joined with file.
std::string get_path(const Stats& record);

// Drops the first `length` bytes of folder; fails with "Prefix length {n} is
// longer than folder length {m} of {folder}".
void strip_prefix(Stats& record, std::size_t length);

// The longest line or record the fingerprint readers take (1 MiB): a longer
// one ends the read with an error naming its line, so that a hostile file
// cannot exhaust memory. No path is that long.
inline constexpr std::size_t kMaxLineLength = 1u << 20;

}  // namespace vorbix::inventory
