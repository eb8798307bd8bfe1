// The folder walk: every regular file below a folder as an inventory record,
// depth first in listing order, hashed on a few threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/md5_lanes.hpp"
#include "inventory/record.hpp"
#include "inventory/tree.hpp"
#include "ui/reporter.hpp"
#include "util/dir.hpp"

namespace vorbix::inventory {

// Every regular file below `folder`, depth first in listing order (the
// tree's rule for links: see tree.hpp); reports a skip line for anything
// else and a line for each link that leads outside. The first error ends
// the walk.
std::vector<Stats> _get_file_list(const std::string& folder, ui::Reporter& reporter);

// The same with `folder` taken relative to `base`, as though the process
// were working in `base`: the records, the lines and the errors name paths
// as they start with `folder`, and the working folder is left alone.
std::vector<Stats> _get_file_list(const std::string& base, const std::string& folder,
                                  ui::Reporter& reporter, const TreeOptions& options = {});

// What the hashing of a listed tree reads for its file k (the k-th kFile
// event). A file found not to be a regular file when it is opened gives a
// skip line instead of a record.
struct OpenedFile {
  std::unique_ptr<crypto::Md5Source> source;
  std::string skip;        // the skip line, for a file that is skipped after all
  std::uint64_t size = 0;  // the record's size, unless `counted`
  bool counted = false;    // the size is the number of bytes the source read
};
// `counter` is where a source that counts its bytes counts them; `at`
// reaches paths of any length from the tree's base, one for each thread.
using OpenTreeFile =
    std::function<OpenedFile(std::size_t k, util::Resolver& at, std::uint64_t* counter)>;

// The files of `tree` opened from `base_fd` as they are listed: opened
// without blocking (a pipe put in a file's place is skipped, never waited
// on), checked to be a regular file, read from that descriptor; the record's
// size is what was read.
OpenTreeFile open_listed_files(const Tree& tree);

// The records of a listed tree, hashed on a few threads, its lines
// reported in walk order (skip lines, and the notes of links leading
// outside when `notes`), its error thrown where the walk met it.
std::vector<Stats> hash_tree(const Tree& tree, int base_fd, const OpenTreeFile& open,
                             ui::Reporter& reporter, bool notes,
                             const std::atomic<bool>* stop = nullptr);

// What became of one file of a listed tree where another pass read it (the
// archive): its size and checksum, or the line it was skipped with.
struct FileOutcome {
  std::uint64_t size = 0;
  std::string hash;
  std::string skip;
};

// The records of a listed tree from the outcomes of its files (by their
// number among them), its lines reported as hash_tree reports them.
std::vector<Stats> tree_records(const Tree& tree, std::vector<FileOutcome> outcomes,
                                ui::Reporter& reporter, bool notes);

}  // namespace vorbix::inventory
