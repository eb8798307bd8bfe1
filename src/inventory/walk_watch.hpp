// What a folder walk that runs beside other work needs beyond DeferredWalk:
// the files it took and the paths it skipped, to recognise files that were
// being written meanwhile, and a flag that calls it off. With the error that
// names a walked entry and the longest line the fingerprint readers take.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inventory/stats.hpp"

namespace vorbix::stats {

struct WalkWatch {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> files;  // (device, inode) as listed
  std::vector<std::string> skipped;                             // paths of the skip lines
  // Set by the caller to call the walk off: it ends soon with "Cancelled".
  std::atomic<bool> stop{false};
};
std::vector<Stats> _get_file_list(const std::string& folder, DeferredWalk& deferred,
                                  WalkWatch& watch);

// The system's error `errnum` about a walked entry, naming it:
// "'{path}': {description}" (the path in its lossy text form).
[[noreturn]] void throw_entry_error(int errnum, const std::string& path);

// The longest line or record the fingerprint readers take (1 MiB): a longer
// one ends the read with an error naming its line, so that a hostile file
// cannot exhaust memory. No path is that long.
inline constexpr std::size_t kMaxLineLength = 1u << 20;

}  // namespace vorbix::stats

namespace vorbix::crypto {

// calculate_file_checksum for work that may be called off: once `stop` is
// set it gives up between two chunks with the error "Cancelled".
std::string calculate_file_checksum(const std::string& path, const std::atomic<bool>& stop);

}  // namespace vorbix::crypto
