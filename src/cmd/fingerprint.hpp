// fingerprint: the inventory of one folder as a CSV file in the output folder.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct FingerprintArgs {
  std::string src_folder;

  static void define(CLI::App& sub, FingerprintArgs& into);
  // Returns the path of the fingerprint file written.
  std::string run(const Arguments& args) const;
};

}  // namespace vorbix::cmd
