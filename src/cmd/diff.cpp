#include "cmd/diff.hpp"

#include <utility>

#include <CLI/CLI.hpp>

#include "cmd/context.hpp"
#include "diff/side.hpp"

namespace vorbix::cmd {

// ---------------------------------------------------------------------------
// Arguments and runner

void DiffArgs::define(CLI::App& sub, DiffArgs& into) {
  sub.add_option("OLD_FP", into.old_fp, "oude fingerprint")->required();
  sub.add_option("NEW_FP", into.new_fp, "nieuwe fingerprint (optioneel een directory)")
      ->required();
  sub.add_flag("-j,--json", into.json, "gebruik JSON voor het resultaat");
  sub.add_flag("-l,--list", into.list,
               "noem elk toegevoegd, verplaatst, verwijderd en gewijzigd bestand (met -j: het "
               "volledige JSON-document)");
  sub.add_option("--old-prefix", into.old_prefix, "File names prefix for old file list")
      ->option_text("<OLD_PREFIX>");
  sub.add_option("--new-prefix", into.new_prefix, "File names prefix for new file list")
      ->option_text("<NEW_PREFIX>");
}

diff::DiffResult DiffArgs::run(const Arguments& args, ui::Reporter& reporter) const {
  // Each side is packed as it is read, and only its packed form is kept.
  auto [old_side, new_side] = diff::read_sides(args.input_folder, old_fp, new_fp, reporter);
  return diff::compare(std::move(old_side), std::move(new_side), reporter);
}

diff::DiffResult DiffArgs::run(const Arguments& args) const {
  ui::StdoutReporter reporter;
  return run(args, reporter);
}

std::string DiffArgs::result(const Arguments& args, ui::Reporter& report) const {
  const diff::DiffResult compared = run(args, report);
  if (!json) {
    return "\nFingerprints vergeleken:\n" + diff::report_text(compared) +
           (list ? diff::report_list(compared) : std::string());
  }
  // Exactly one -v more than -q gives the full document; any other level
  // (-vv included) the summary. -l asks for the paths, which only the full
  // document carries.
  const nlohmann::json doc =
      list || args.verbosity() == 4 ? diff::to_json(compared) : diff::to_json_summary(compared);
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorbix::cmd
