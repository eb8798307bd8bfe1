/*
 * Classifies a path, announces the kind and passes its records to a callback, in that order, so
 * the announcement is out before a reader can fail. CSV and ZIP readers call the callback
 * themselves while reading; folder and fp records are first gathered in a vector and then handed
 * over. The overload that returns a vector runs through the same path with a callback that
 * collects.
 */
#include "diff/source.hpp"

#include <sys/stat.h>

#include <string_view>

#include <fmt/format.h>

#include "archive/zip_reader.hpp"
#include "inventory/csv.hpp"
#include "inventory/fp.hpp"
#include "inventory/walk.hpp"
#include "util/fs.hpp"

namespace vorbix::diff {

// The folder test comes first, so a folder named "x.fp" is walked. When stat fails, the path goes
// on to the name tests.
FingerprintSource fingerprint_source(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FingerprintSource::kFolder;
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view name = util::file_name(trimmed);
  auto dot = name.rfind('.');
  // With dot > 0 a file called just ".fp" does not count as an fp file, while "a.fp" does; the
  // match is case-sensitive, so "a.FP" falls through.
  if (dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "fp") {
    return FingerprintSource::kFpFile;
  }
  // What is not a folder or an fp file is a ZIP archive when its name and
  // its first bytes say so, and otherwise CSV.
  return archive::is_zip_archive(path) ? FingerprintSource::kZipArchive : FingerprintSource::kCsvFile;
}

void announce_reading(FingerprintSource source, const std::string& path, ui::Reporter& reporter) {
  const std::string shown = util::lossy_utf8(path);
  const char* kind = source == FingerprintSource::kFolder       ? "dir"
                     : source == FingerprintSource::kFpFile     ? "fingerprint file"
                     : source == FingerprintSource::kZipArchive ? "ZIP archive"
                                                                : "CSV file";
  reporter.step(fmt::format("Reading fingerprint from {}: {}", kind, shown));
}

namespace {

// The archive's entries, each hashed as it streams out, counted on the
// status line.
void read_archive(const std::string& path, ui::Reporter& reporter, const inventory::RecordSink& each) {
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  ui::Task progress = reporter.task(fmt::format("{} {}", ui::steps::kReading, util::lossy_utf8(std::string(name))),
                                    "bestanden");
  archive::read_zip(path, [&](const inventory::RecordView& r) {
    // Counted only after the callback returns: a record whose callback throws is not added to the
    // progress.
    each(r);
    progress.add(1, r.size);
  });
}

}  // namespace

void read_fingerprint(const std::string& path, ui::Reporter& reporter,
                      const inventory::RecordSink& each) {
  const auto hand_over = [&](std::vector<inventory::Stats> records) {
    for (const inventory::Stats& r : records) each(inventory::RecordView{r.folder, r.file, r.size, r.hash});
  };
  const FingerprintSource source = fingerprint_source(path);
  announce_reading(source, path, reporter);
  switch (source) {
    case FingerprintSource::kFolder:
      hand_over(inventory::_get_file_list(path, reporter));
      break;
    case FingerprintSource::kFpFile:
      hand_over(inventory::_read_fingerprint(path, reporter));
      break;
    case FingerprintSource::kCsvFile:
      inventory::read_csv(path, each, reporter);
      break;
    case FingerprintSource::kZipArchive:
      read_archive(path, reporter, each);
      break;
  }
}

std::vector<inventory::Stats> read_fingerprint(const std::string& path, ui::Reporter& reporter) {
  std::vector<inventory::Stats> out;
  read_fingerprint(path, reporter, [&](const inventory::RecordView& r) { out.push_back(inventory::to_stats(r)); });
  return out;
}

}  // namespace vorbix::diff
