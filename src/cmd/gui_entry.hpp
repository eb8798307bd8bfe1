// The window lives outside the core library; the program registers its entry
// point here so that the dispatcher can open it.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct GuiArgs {
  static void define(CLI::App&, GuiArgs&) {}
};

using GuiRunner = std::string (*)(const Arguments&);
void set_gui_runner(GuiRunner runner);
GuiRunner gui_runner();

}  // namespace vorbix::cmd
