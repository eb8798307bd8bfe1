/*
 * Defines the options of the check and leaves the checking itself to deposit::verify_deposit.
 */
#include "cmd/verify.hpp"

#include <CLI/CLI.hpp>

#include "cmd/context.hpp"
#include "cmd/passphrase.hpp"

namespace vorbix::cmd {

void VerifyArgs::define(CLI::App& sub, VerifyArgs& into) {
  sub.add_option("ANNOUNCEMENT", into.announcement_file, "bestandsnaam van het aanmeldbericht")
      ->required();
  sub.add_option("KEY_FILE", into.key_file, "key file om het depotobject mee te openen");
  sub.add_flag("-j,--json", into.json, "gebruik JSON voor het resultaat");
}

deposit::Verification VerifyArgs::run(const Arguments& args, ui::Reporter& report) const {
  ui::NullReporter quiet;
  // The JSON flag silences only the progress of the checks: the passphrase source still gets the
  // real reporter, so its output is flushed before a prompt.
  return deposit::verify_deposit(announcement_file, key_file, args.folders(),
                                 json ? static_cast<ui::Reporter&>(quiet) : report,
                                 passphrase_source(args, &report));
}

}  // namespace vorbix::cmd
