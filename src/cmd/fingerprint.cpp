/*
 * Turns one source folder into a CSV inventory in the output folder. The parsed patterns and
 * folder go into a tree walk, its records are written out, and the finished file is then
 * checksummed. The overload without a reporter only supplies one for standard output, so both
 * forms share one path.
 */
#include "cmd/fingerprint.hpp"

#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/context.hpp"
#include "crypto/checksum.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "inventory/csv.hpp"
#include "inventory/walk.hpp"
#include "ui/reporter.hpp"

namespace vorbix::cmd {

void FingerprintArgs::define(CLI::App& sub, FingerprintArgs& into) {
  sub.add_option("SRC_FOLDER", into.src_folder,
                 "directory waar de fingerprint van gemaakt moet worden")
      ->required();
  // One value per --exclude: in "--exclude '*.o' src" the word src stays free to be SRC_FOLDER.
  sub.add_option("--exclude", into.exclude,
                 "laat paden weg die op PATROON passen (een shell-patroon, vergeleken met het pad "
                 "binnen de bronmap en met de naam alleen; herhaalbaar)")
      ->type_name("PATROON")
      ->allow_extra_args(false);
}

std::string FingerprintArgs::run(const Arguments& args) const {
  ui::StdoutReporter reporter;
  return run(args, reporter);
}

std::string FingerprintArgs::run(const Arguments& args, ui::Reporter& reporter) const {
  reporter.step(fmt::format("Collecting file list from '{}' in '{}'", util::lossy_utf8(src_folder),
                            util::lossy_utf8(args.input_folder)));

  // The walk goes from the input folder, so that the records' folders start
  // with the source folder exactly as typed.
  inventory::TreeOptions options;
  options.exclude = inventory::exclusion_patterns(exclude);
  const std::vector<inventory::Stats> records =
      inventory::_get_file_list(args.input_folder, src_folder, reporter, options);

  const std::string name = Arguments::get_basename(src_folder) + ".csv";
  const std::string path = args.get_output_file(name);
  inventory::write_file_list(path, records);
  // Computed from the file on disk, so it has to follow the write.
  const std::string checksum = crypto::calculate_file_checksum(path);
  reporter.step(fmt::format("Fingerprint created: {} (MD5 checksum: {})", util::lossy_utf8(path),
                            checksum));
  return path;
}

// The path from run is dropped here; the user sees it through the reporter's last step.
std::string FingerprintArgs::result(const Arguments& args, ui::Reporter& report) const {
  run(args, report);
  return "Done";
}

}  // namespace vorbix::cmd
