// make: the licensor's deposit. Asks the deposit service for the deposit's
// data, then writes B.zip (archive of the source folder), B.bin (the archive
// encrypted under a fresh session key), B.csv (the inventory) and B.json (the
// announcement) into the output folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "announcement.hpp"
#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct MakeArgs {
  static constexpr std::string_view kName = "make";
  static constexpr std::string_view kHelp =
      "Genereer een versleuteld depotobject en aanmeldbericht";

  std::string number;
  std::string src_folder;
  std::optional<std::string> base_name;
  std::vector<std::string> exclude;  // --exclude PATTERN, repeatable
  bool compress = false;             // --compress, -z

  static void define(CLI::App& sub, MakeArgs& into);

  // Makes the deposit with the service's data for `number`; returns the
  // announcement as written.
  announcement::Announcement run(const Arguments& args, ui::Reporter& report) const;
  // Runs the command; returns its result message.
  std::string result(const Arguments& args, ui::Reporter& report) const;
};

// The result message of make: what was made and what the licensor does next.
std::string deposit_summary(const announcement::Announcement& a);

}  // namespace vorbix::cmd
