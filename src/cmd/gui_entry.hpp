// gui: opens the window. The window lives outside the command line's
// library; the program registers its entry point here so that the command
// can open it.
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

// Opens the window for a run started with `argv`; returns its result text.
using GuiRunner = std::string (*)(const std::vector<std::string>& argv);
void set_gui_runner(GuiRunner runner);
GuiRunner gui_runner();

struct GuiArgs {
  static constexpr std::string_view kName = "gui";
  static constexpr std::string_view kHelp = "Open the GUI";

  static void define(CLI::App&, GuiArgs&) {}
  // Says that the window is coming, then runs it until it is closed. Fails
  // with "Deze versie van vorbix heeft geen venster" when no window was
  // registered.
  std::string run(const Arguments& args, ui::Reporter& report) const;
  // Runs the command; returns its result message.
  std::string result(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
