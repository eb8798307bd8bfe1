// key: the notary unwraps the object key of an announcement with the private
// key and gets the one-time session key as hexadecimal text.
#pragma once

#include <string>
#include <string_view>

#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct KeyArgs {
  static constexpr std::string_view kName = "key";
  static constexpr std::string_view kHelp = "Ontsleutel een object-sleutel";

  std::string obj_key;
  std::string key_file;

  static void define(CLI::App& sub, KeyArgs& into);
  // The session key as 64 lowercase hexadecimal digits. The key file is used
  // as typed (relative to the working directory), read before the object key
  // is looked at. An encrypted key's passphrase comes as the global options
  // say (passphrase.hpp).
  std::string run(const Arguments& args, ui::Reporter& report) const;
  // Runs the command; returns its result message.
  std::string result(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
