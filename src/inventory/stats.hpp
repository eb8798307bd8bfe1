// The inventory record, the folder walk and the fingerprint readers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbix::stats {

// One file of an inventory.
struct Stats {
  std::string folder;  // the folder holding the file, "/"-separated
  std::string file;    // the name relative to folder
  std::uint64_t size = 0;
  std::string hash;  // 32 lowercase hex digits of the MD5 digest

  // A record for the regular file at `path` (folder joined with the entry's
  // name): size from the entry's own metadata (a link is not followed), hash
  // of the contents.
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

// Every regular file below `folder`, depth first in listing order; prints a
// skip line for anything else. The first error ends the walk.
std::vector<Stats> _get_file_list(const std::string& folder);

// For a walk that runs beside other work: its skip lines are gathered instead
// of printed, and the folders it entered are noted (device, inode), so the
// caller can tell whether the walk saw folders that were being written.
struct DeferredWalk {
  std::string skip_lines;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> folders;
};
std::vector<Stats> _get_file_list(const std::string& folder, DeferredWalk& deferred);

// The records of an fp file.
std::vector<Stats> _read_fingerprint(const std::string& path);

// What read_fingerprint takes `path` for: a folder (walked), an fp file (its
// name ends in ".fp") or else a CSV file.
enum class FingerprintSource { kFolder, kFpFile, kCsvFile };
FingerprintSource fingerprint_source(const std::string& path);
// Prints "Reading fingerprint from {dir|fingerprint file|CSV file}: {path}".
void announce_reading(FingerprintSource source, const std::string& path);

// The records of a folder (walked), an fp file or a CSV file; prints which.
std::vector<Stats> read_fingerprint(const std::string& path);
// The same, handing each record to `each` in order (a CSV file is read
// record by record, never held whole).
void read_fingerprint(const std::string& path, const RecordSink& each);

}  // namespace vorbix::stats
