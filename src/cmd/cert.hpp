// cert: a new RSA key pair as "private.key" and "public.key" in the output folder.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

// The command takes no arguments of its own.
struct CertArgs {
  static void define(CLI::App&, CertArgs&) {}
};

namespace cert {

// Writes the pair and returns the canonical form of the output folder.
std::string generate(const Arguments& args);

}  // namespace cert

}  // namespace vorbix::cmd
