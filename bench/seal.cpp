// vorbix-bench-seal PLAIN CONTAINER: seals PLAIN into a vault container and
// prints the session key as hex (benchmarks only; vorbix itself never prints
// a session key it drew).
#include <cstdio>
#include <exception>

#include "crypto/hex.hpp"
#include "crypto/vault.hpp"
#include "ui/reporter.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vorbix-bench-seal PLAIN CONTAINER\n", stderr);
    return 2;
  }
  try {
    vorbix::ui::StdoutReporter console;
    const auto key = vorbix::crypto::vault::encrypt(argv[1], argv[2], console);
    std::printf("\n%s\n", vorbix::crypto::hex::encode(key.span()).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
