// The comparison of an old and a new fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "diff/side.hpp"
#include "inventory/record.hpp"
#include "ui/reporter.hpp"

namespace vorbix::diff {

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

// new total minus old total, with 64-bit wrap-around, as a signed number.
std::int64_t growth(std::uint64_t old_total, std::uint64_t new_total);

// The matching (by path, then by checksum for moved files), linear in the number of records
// (flat hash maps keyed by the sides' texts). Reports an item
// "   unexpected match: {old} with {new}" for an old and a new path that
// differ as texts but not as paths. Takes the sides over and lets the old
// one go before the bulk of the result's texts is made.
DiffResult compare(Side old_side, Side new_side, ui::Reporter& reporter);

// The same on record lists that are already stripped (for tests).
DiffResult compare(std::vector<stats::Stats> old_records, std::vector<stats::Stats> new_records,
                   ui::Reporter& reporter);

}  // namespace vorbix::diff
