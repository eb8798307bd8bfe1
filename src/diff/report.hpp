// The three report forms of a comparison: text, full JSON, JSON summary.
#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "diff/compare.hpp"

namespace vorbix::diff {

// The display form: eight lines, each ending in "\n".
std::string report_text(const DiffResult& result);
std::ostream& operator<<(std::ostream& out, const DiffResult& result);

// The full JSON document: added, growth, modified, moved, new_count,
// old_count, removed (no unchanged paths).
nlohmann::json to_json(const DiffResult& result);
// The JSON summary: the counts and the growth.
nlohmann::json to_json_summary(const DiffResult& result);

}  // namespace vorbix::diff
