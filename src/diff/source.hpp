// Where a side of a comparison comes from: a folder (walked), an fp file, a
// CSV file or a ZIP archive, told apart by what the path names.
#pragma once

#include <string>
#include <vector>

#include "inventory/record.hpp"
#include "ui/reporter.hpp"

namespace vorbix::diff {

// What read_fingerprint takes `path` for: a folder (walked), an fp file (its
// name ends in ".fp"), a ZIP archive (archive::is_zip_archive) or else a CSV file.
enum class FingerprintSource { kFolder, kFpFile, kCsvFile, kZipArchive };
FingerprintSource fingerprint_source(const std::string& path);

// Reports the step "Reading fingerprint from {dir|fingerprint file|CSV file|ZIP archive}:
// {path}".
void announce_reading(FingerprintSource source, const std::string& path, ui::Reporter& reporter);

// The records of a folder (walked), an fp file, a CSV file or a ZIP archive;
// reports which, then what the reader reports.
std::vector<inventory::Stats> read_fingerprint(const std::string& path, ui::Reporter& reporter);
// The same, handing each record to `each` in order (a CSV file is read
// record by record, never held whole).
void read_fingerprint(const std::string& path, ui::Reporter& reporter,
                      const inventory::RecordSink& each);

}  // namespace vorbix::diff
