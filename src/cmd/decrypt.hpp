// decrypt: a deposit object (vault container) back into its ZIP archive,
// with the session key given as hexadecimal text: read from standard input
// when the argument is "-" (typed at a prompt that does not echo it, or
// piped in), so that it is not on the command line for every user of the
// machine to see; given as the argument itself otherwise.
#pragma once

#include <string>
#include <string_view>

#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct DecryptArgs {
  static constexpr std::string_view kName = "decrypt";
  static constexpr std::string_view kHelp = "Ontsleutel een depotobject";

  // The SESSION_KEY argument that reads the key from standard input.
  static constexpr std::string_view kFromInput = "-";

  std::string filename;
  std::string session_key;

  // The record for a file name and a session key text (hexadecimal).
  static DecryptArgs create(const std::string& filename, std::string session_key);

  static void define(CLI::App& sub, DecryptArgs& into);
  // The final component of `filename` without its last extension; fails with
  // "unable to derive base name from file name" when there is none or it is
  // not valid UTF-8.
  static std::string base_name(std::string_view filename);
  // Decrypts the input folder's `filename` into the output folder as
  // "{stem}.zip" and returns that path. With the key "-" the key is one
  // line of standard input (without its line end): nothing there fails with
  // "Geen sessiesleutel gelezen van standaardinvoer", a line too long to be
  // a key as a key that is no hexadecimal does.
  std::string run(const Arguments& args, ui::Reporter& report) const;
  // Runs the command; returns its result message.
  std::string result(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
