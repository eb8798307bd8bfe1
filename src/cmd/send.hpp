// send: signs an announcement's compact text with the licensor's private key
// and posts it to the deposit service; the service's answer is the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct SendArgs {
  static constexpr std::string_view kName = "send";
  static constexpr std::string_view kHelp = "Onderteken en verzend een aanmeldbericht";

  std::string announcement;
  std::string key;  // from VORBIX_KEY when not on the command line

  static void define(CLI::App& sub, SendArgs& into);

  // The compact text of the announcement and its RSASSA-PSS signature.
  // Refuses, before signing, an announcement that the deposit object or
  // inventory beside it no longer matches (deposit::check_files_beside),
  // showing the checksum's course on `report`'s status (the first form: on
  // none).
  std::pair<std::string, std::vector<std::uint8_t>> prepare(const Arguments& args) const;
  std::pair<std::string, std::vector<std::uint8_t>> prepare(const Arguments& args,
                                                            ui::Reporter& report) const;
  // prepare(), then post; returns the service's answer text.
  std::string run(const Arguments& args, ui::Reporter& report) const;
  // Runs the command; returns its result message.
  std::string result(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
