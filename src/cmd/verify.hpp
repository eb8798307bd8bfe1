// verify: a deposit checked as a whole against its announcement, by the
// licensor before sending or the notary who receives it; with the notary's
// key the deposit object is opened too, in memory only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "deposit/verify.hpp"
#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct VerifyArgs {
  static constexpr std::string_view kName = "verify";
  static constexpr std::string_view kHelp =
      "Controleer een depot aan de hand van een aanmeldbericht";

  std::string announcement_file;
  std::optional<std::string> key_file;
  bool json = false;

  static void define(CLI::App& sub, VerifyArgs& into);
  // Reports each check to `report` (nothing with the JSON flag, whose
  // document is the result) and returns what was found.
  deposit::Verification run(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
