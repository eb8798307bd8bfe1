// diff: the command that compares an old and a new fingerprint and reports
// the outcome; the comparison itself is the engine in diff/.
#pragma once

#include <string>
#include <string_view>

#include "diff/compare.hpp"
#include "diff/report.hpp"
#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct DiffArgs {
  static constexpr std::string_view kName = "diff";
  static constexpr std::string_view kHelp = "vergelijk twee fingerprints";

  std::string old_fp;
  std::string new_fp;
  bool json = false;
  // Names the changed files: after the text report one line per file; with
  // `json`, the full document (which lists them) at any verbosity.
  bool list = false;
  // Accepted and without effect.
  std::string old_prefix;
  std::string new_prefix;

  static void define(CLI::App& sub, DiffArgs& into);
  // Reads the old side, then the new side (relative to the input folder), and
  // matches them, reporting the reading to `reporter` (the first form: to
  // standard output).
  diff::DiffResult run(const Arguments& args) const;
  diff::DiffResult run(const Arguments& args, ui::Reporter& reporter) const;
  // Runs the command; returns its result message.
  std::string result(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
