// cert: a new RSA key pair as "private.key" and "public.key" in the output
// folder, the private key encrypted with a passphrase when asked.
#pragma once

#include <string>
#include <string_view>

#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct CertArgs {
  static constexpr std::string_view kName = "cert";
  static constexpr std::string_view kHelp = "Genereer een certicaat met een private en public key";

  // --passphrase: private.key encrypted with a passphrase.
  bool passphrase = false;

  static void define(CLI::App& sub, CertArgs& into);
  // Writes the pair (an earlier one kept beside it) and returns the
  // canonical form of the output folder.
  std::string run(const Arguments& args, ui::Reporter& report) const;
  // Runs the command; returns its result message.
  std::string result(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
