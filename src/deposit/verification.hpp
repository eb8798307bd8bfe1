// What verify finds: one outcome per check, with what differs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace vorbix::deposit {

struct Check {
  enum class Outcome { kOk, kFailed, kNotRun };

  std::string name;  // what is checked, as its line shows it
  Outcome outcome = Outcome::kNotRun;
  // What differs, or why the check did not run; empty when it passed.
  std::vector<std::string> details;
};

// The checks in their order: the announcement, the deposit object (B.bin),
// the inventory (B.csv), the archive (B.zip) and the deposit object opened
// with the key.
struct Verification {
  std::vector<Check> checks;

  std::size_t failed() const {
    return static_cast<std::size_t>(std::count_if(
        checks.begin(), checks.end(), [](const Check& c) { return c.outcome == Check::Outcome::kFailed; }));
  }
  // True when every check that could run passed.
  bool whole() const { return failed() == 0; }
};

}  // namespace vorbix::deposit
