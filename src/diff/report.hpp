// The report forms of a comparison: text, full JSON, JSON summary, and the
// lines of a check that holds one inventory against another.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>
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

// What changed, as the lines of a check against an inventory named
// `against`: none when every record is unchanged, otherwise "{n} ongewijzigd,
// {n} toegevoegd, {n} verplaatst, {n} verwijderd, {n} gewijzigd ten opzichte
// van {against}" and then change_lines(result, per_kind).
std::vector<std::string> difference_lines(const DiffResult& result, std::string_view against,
                                          std::size_t per_kind);

// The change lines of every changed file, each indented by three blanks and
// ending in "\n" (diff -l's list after the eight lines).
std::string report_list(const DiffResult& result);

// The full JSON document: added, growth, modified, moved, new_count,
// old_count, removed (no unchanged paths).
nlohmann::json to_json(const DiffResult& result);
// The JSON summary: the counts and the growth.
nlohmann::json to_json_summary(const DiffResult& result);

}  // namespace vorbix::diff
