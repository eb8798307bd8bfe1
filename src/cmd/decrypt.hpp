// decrypt: a deposit object (vault container) back into its ZIP archive,
// with the session key given as hexadecimal text.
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
  // "{stem}.zip" and returns that path.
  std::string run(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
