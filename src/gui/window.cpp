/*
 * Hands out a Window whose run forwards to gui::run.
 */
#include "gui/window.hpp"

#include "gui/gui.hpp"

namespace vorbix::gui {

namespace {

class FltkWindow final : public Window {
 public:
  std::string run(const std::vector<std::string>& argv) override { return gui::run(argv); }
};

}  // namespace

}  // namespace vorbix::gui

// C linkage keeps the name unmangled, so it matches kWindowFactory.
extern "C" vorbix::gui::Window* vorbix_gui_window() {
  static vorbix::gui::FltkWindow window;
  return &window;
}
