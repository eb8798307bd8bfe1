// File formats written and read in bulk: the CSV fingerprint and (elsewhere)
// the deposit archive.
#pragma once

#include <string>
#include <vector>

#include "stats.hpp"

namespace vorbix::io {

// Writes the records as a CSV fingerprint (header with the first record only).
void write_file_list(const std::string& path, const std::vector<stats::Stats>& records);

// The CSV fingerprint text of the records, exactly as write_file_list writes it.
std::string format_file_list(const std::vector<stats::Stats>& records);

// Reads a CSV fingerprint: columns by header name in any order.
std::vector<stats::Stats> read_csv(const std::string& path);

}  // namespace vorbix::io
