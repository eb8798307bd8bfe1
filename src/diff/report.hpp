// The three report forms of a comparison: text, full JSON, JSON summary.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diff/compare.hpp"

namespace vorbix::diff {

// The display form: eight lines, each ending in "\n".
std::string report_text(const DiffResult& result);
std::ostream& operator<<(std::ostream& out, const DiffResult& result);

// One line per changed file, without indentation or newline, in the lists'
// order: "toegevoegd: PATH", "verplaatst: OLD -> NEW", "verwijderd: PATH",
// "gewijzigd: PATH". At most `per_kind` paths of each kind are named; the
// rest of that kind is one line "{kind}: en nog {n}".
std::vector<std::string> change_lines(
    const DiffResult& result, std::size_t per_kind = std::numeric_limits<std::size_t>::max());

// The change lines of every changed file, each indented by three blanks and
// ending in "\n" (diff -l's list after the eight lines).
std::string report_list(const DiffResult& result);

// The full JSON document: added, growth, modified, moved, new_count,
// old_count, removed (no unchanged paths).
nlohmann::json to_json(const DiffResult& result);
// The JSON summary: the counts and the growth.
nlohmann::json to_json_summary(const DiffResult& result);

}  // namespace vorbix::diff
