/*
 * Keeps one process-wide function pointer to the window's entry point, which must be registered
 * before the gui command runs.
 */
#include "cmd/gui_entry.hpp"

#include "cmd/context.hpp"
#include "util/error.hpp"

namespace vorbix::cmd {

namespace {

GuiRunner g_gui_runner = nullptr;

}  // namespace

void set_gui_runner(GuiRunner runner) { g_gui_runner = runner; }
GuiRunner gui_runner() { return g_gui_runner; }

std::string GuiArgs::run(const Arguments& args, ui::Reporter& report) const {
  report.text(
      "No arguments provided: Starting GUI...\n"
      "Try running with --help for more information.\n");
  // Checked after the text above, so that start-up message appears even when this fails.
  if (!g_gui_runner) throw Error("Deze versie van vorbix heeft geen venster");
  return g_gui_runner(args.argv);
}

std::string GuiArgs::result(const Arguments& args, ui::Reporter& report) const {
  return "GUI: " + run(args, report);
}

}  // namespace vorbix::cmd
