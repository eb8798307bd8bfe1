// The deflated entries of the deposit archive, compressed on every core.
#pragma once

#include <cstdint>

#include "archive/zip_output.hpp"
#include "archive/archive_watcher.hpp"
#include "inventory/tree.hpp"
#include "ui/reporter.hpp"

namespace vorbix::io::zip_detail {

// Adds every file of `tree` to `writer` as a deflated entry, in the tree's
// order, with the reports, the checks and the watcher's calls of
// zip_tree(..., Entries::kDeflated). Returns the number of bytes read.
std::uint64_t archive_deflated(const stats::Tree& tree, ZipWriter& writer, std::uint32_t when,
                               ui::Reporter& reporter, ui::Task& progress,
                               ArchiveWatcher* watcher);

}  // namespace vorbix::io::zip_detail
