/*
 * Ties the cert command's flag to key creation: run() picks a passphrase source or none, lets
 * deposit::write_key_pair do the writing, and result() wraps the folder it returns in the message.
 */
#include "cmd/cert.hpp"

#include <CLI/CLI.hpp>

#include "cmd/context.hpp"
#include "cmd/passphrase.hpp"
#include "deposit/keys.hpp"
#include "util/error.hpp"

namespace vorbix::cmd {

void CertArgs::define(CLI::App& sub, CertArgs& into) {
  sub.add_flag("--passphrase", into.passphrase,
               "versleutel private.key met een wachtwoord (gevraagd zonder echo, of de eerste "
               "regel van standaardinvoer of van --passphrase-file)");
}

std::string CertArgs::run(const Arguments& args, ui::Reporter& report) const {
  deposit::NewPassphrase ask;
  if (passphrase) {
    // Only stored here, so no prompt appears until write_key_pair calls it; it holds args and
    // report by reference and must not outlive this run.
    ask = [&] { return new_passphrase(args, report); };
  } else if (args.passphrase_file) {
    // A key meant to be protected is never written without its passphrase.
    throw Error("--passphrase-file maakt bij cert alleen samen met --passphrase een versleutelde "
                "sleutel; geef --passphrase erbij of laat --passphrase-file weg");
  }
  return deposit::write_key_pair(args.output_folder, report, ask).folder;
}

std::string CertArgs::result(const Arguments& args, ui::Reporter& report) const {
  return "Certificaat opgeslagen in: " + run(args, report);
}

}  // namespace vorbix::cmd
