// The folder walk: every regular file below a folder as an inventory record,
// depth first in listing order, hashed on a few threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inventory/record.hpp"
#include "ui/reporter.hpp"

namespace vorbix::stats {

// Every regular file below `folder`, depth first in listing order; reports a
// skip line for anything else. The first error ends the walk.
std::vector<Stats> _get_file_list(const std::string& folder, ui::Reporter& reporter);

// The same with `folder` taken relative to `base`, as though the process
// were working in `base`: the records, the lines and the errors name paths
// as they start with `folder`, and the working folder is left alone.
std::vector<Stats> _get_file_list(const std::string& base, const std::string& folder,
                                  ui::Reporter& reporter);

// For a walk that runs beside other work: the folders it entered are noted
// (device, inode), so the caller can tell whether the walk saw folders that
// were being written. Its lines go to a reporter that keeps them (a
// BufferReporter) until the caller's turn comes.
struct DeferredWalk {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> folders;
};

// What such a walk needs beyond DeferredWalk: the files it took and the
// paths it skipped, to recognise files that were being written meanwhile,
// and a flag that calls it off.
struct WalkWatch {
  struct File {
    std::pair<std::uint64_t, std::uint64_t> id;  // (device, inode) as listed
    std::string path;                            // as walked
  };
  std::vector<File> files;
  std::vector<std::string> skipped;  // paths of the skip lines
  // Set by the caller to call the walk off: it ends soon with "Cancelled".
  std::atomic<bool> stop{false};
};
std::vector<Stats> _get_file_list(const std::string& folder, ui::Reporter& reporter,
                                  DeferredWalk& deferred, WalkWatch& watch);

// The system's error `errnum` about a walked entry, naming it:
// "'{path}': {description}" (the path in its lossy text form).
[[noreturn]] void throw_entry_error(int errnum, const std::string& path);

}  // namespace vorbix::stats
