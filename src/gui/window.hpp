// The window as the module vorbix-gui.so, which the program loads only to
// open the window: its factory hands out the window's entry point. Nothing
// here needs FLTK's headers, so the program includes it without them.
#pragma once

#include <string>
#include <vector>

namespace vorbix::gui {

inline constexpr const char* kWindowModule = "vorbix-gui.so";
inline constexpr const char* kWindowFactory = "vorbix_gui_window";

class Window {
 public:
  // gui::run: opens the window and runs it until it is closed.
  virtual std::string run(const std::vector<std::string>& argv) = 0;

 protected:
  ~Window() = default;
};

using WindowFactory = Window*();

}  // namespace vorbix::gui

// The factory, by the name kWindowFactory: the one window of the module.
extern "C" vorbix::gui::Window* vorbix_gui_window();
