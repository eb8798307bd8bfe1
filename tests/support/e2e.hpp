// Helpers for the end-to-end tests, which are built with VORBIX_BIN naming
// the program under test.
#pragma once

#include <stdlib.h>
#include <stdio.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback.hpp"
#include "support/testutil.hpp"

namespace vorbix::test {

// Runs the built vorbix with `args` in `cwd` (empty: the current folder),
// without a deposit service from the environment.
inline RunResult vorbix(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{VORBIX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = cwd;
  options.env["VORBIX_HOST"] = std::nullopt;
  return run(argv, options);
}

// A 2048-bit RSA pair for a notary, made by openssl once per build and
// shared by the test processes: the private key's path and the public key's
// PEM text.
struct NotaryKeys {
  std::string private_key;
  std::string public_pem;
};
inline const NotaryKeys& notary_keys() {
  static const NotaryKeys made = [] {
    const std::string dir = std::string(VORBIX_BUILD_DIR) + "/e2e-notary-keys";
    if (!exists(dir + "/done")) {
      // Made aside and renamed into place: a test process running at the
      // same time either wins the rename or uses the winner's folder.
      char templ[] = "/tmp/vorbix-notary-keys-XXXXXX";
      const std::string tmp = ::mkdtemp(templ);
      const auto r = sh("openssl genrsa -out notary.key 2048 2>/dev/null && "
                        "openssl rsa -in notary.key -pubout -out notary.pub 2>/dev/null && touch done",
                        {.cwd = tmp});
      if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
      if (::rename(tmp.c_str(), dir.c_str()) != 0) std::filesystem::remove_all(tmp);
    }
    return NotaryKeys{dir + "/notary.key", read_file(dir + "/notary.pub")};
  }();
  return made;
}

// A deposit service's answer for deposit data with notary_keys()'s public
// key: deposit D-1, certificate N7.
inline ScriptedServer::Answer notary_deposit_data() {
  const nlohmann::json data = {
      {"DEPOT", "D-1"}, {"KEY", notary_keys().public_pem}, {"CERTIFICAAT", "N7"}};
  return {200, data.dump()};
}

// The JSON document that ends standard output (it starts at the first line
// that is "{").
inline nlohmann::json json_of(const std::string& out) {
  const auto at = out.find("\n{\n");
  EXPECT_NE(at, std::string::npos) << out;
  return nlohmann::json::parse(out.substr(at + 1));
}

}  // namespace vorbix::test
