// cert: a new RSA key pair as "private.key" and "public.key" in the output folder.
#pragma once

#include <string>

#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

// The command takes no arguments of its own.
struct CertArgs {
  static void define(CLI::App&, CertArgs&) {}
  // Writes the pair and returns the canonical form of the output folder.
  std::string run(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
