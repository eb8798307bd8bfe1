// send: signs an announcement's compact text with the licensor's private key
// and posts it to the deposit service; the service's answer is the result.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct SendArgs {
  std::string announcement;
  std::string key;  // from VORBIX_KEY when not on the command line

  static void define(CLI::App& sub, SendArgs& into);

  // The compact text of the announcement and its RSASSA-PSS signature.
  std::pair<std::string, std::vector<std::uint8_t>> prepare(const Arguments& args) const;
  // prepare(), then post; returns the service's answer text.
  std::string run(const Arguments& args) const;
};

}  // namespace vorbix::cmd
