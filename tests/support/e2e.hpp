// Helpers for the end-to-end tests, which are built with VORBIX_BIN naming
// the program under test.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// The JSON document that ends standard output (it starts at the first line
// that is "{").
inline nlohmann::json json_of(const std::string& out) {
  const auto at = out.find("\n{\n");
  EXPECT_NE(at, std::string::npos) << out;
  return nlohmann::json::parse(out.substr(at + 1));
}

}  // namespace vorbix::test
