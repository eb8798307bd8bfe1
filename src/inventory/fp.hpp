// The fp file: a fingerprint as lines of whitespace-separated fields, folder
// lines (a depth and the all-zero hash) setting the folder of the file lines
// below them.
#pragma once

#include <string>
#include <vector>

#include "inventory/record.hpp"
#include "ui/reporter.hpp"

namespace vorbix::inventory {

// The records of an fp file. A line that cannot be a record is reported as
// a skip line "Malformed line: {line}" and left out.
std::vector<Stats> _read_fingerprint(const std::string& path, ui::Reporter& reporter);

}  // namespace vorbix::inventory
