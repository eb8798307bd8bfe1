// fingerprint: the inventory of one folder as a CSV file in the output folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct FingerprintArgs {
  static constexpr std::string_view kName = "fingerprint";
  static constexpr std::string_view kHelp = "Genereer een fingerprint van een directory";

  std::string src_folder;
  std::vector<std::string> exclude;  // --exclude PATTERN, repeatable

  static void define(CLI::App& sub, FingerprintArgs& into);
  // Returns the path of the fingerprint file written.
  std::string run(const Arguments& args) const;
  // The same with its lines and its progress given to `reporter`.
  std::string run(const Arguments& args, ui::Reporter& reporter) const;
  // Runs the command; returns its result message.
  std::string result(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
