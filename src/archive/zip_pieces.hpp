// The entries of the deposit archive, read, checksummed and (when deflated)
// compressed on every core.
#pragma once

#include <cstdint>

#include "archive/zip_output.hpp"
#include "archive/archive_watcher.hpp"
#include "inventory/tree.hpp"
#include "ui/reporter.hpp"

namespace vorbix::archive::zip_detail {

// Adds every file of `tree` to `writer` as an entry of the kind `entries`
// says, in the tree's order, with the reports, the checks and the watcher's
// calls of zip_tree(). Returns the number of bytes read.
std::uint64_t archive_files(const inventory::Tree& tree, EntryWriter& writer, std::uint32_t when,
                            ui::Reporter& reporter, ui::Task& progress, ArchiveWatcher* watcher,
                            Entries entries);

}  // namespace vorbix::archive::zip_detail
