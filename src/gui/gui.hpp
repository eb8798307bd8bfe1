// The window: three tabs (notary, licensor, certificates) in one FLTK
// window, opened by the `gui` command and when no command is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <FL/Fl_Tabs.H>

#include "gui/source_place.hpp"

namespace vorbix::gui {

// Opens the window and runs it until it is closed; returns "Done.". Fails
// when there is no display to open it on or when a widget cannot be placed.
// `argv` is the program's arguments as given: the certificates tab shows
// them in its run header.
std::string run(const std::vector<std::string>& argv);

// The text of the box that ends the program on an internal fault: what went
// wrong and where in the program.
std::string describe_fatal(std::string_view what, const SourcePlace& where);

// Tabs whose pages take the full width and all the height below the 30
// pixels of the tab bar, whenever the tabs are placed or resized.
class Tabs : public Fl_Tabs {
 public:
  static constexpr int kBarHeight = 30;

  using Fl_Tabs::Fl_Tabs;
  void place_pages();
  void resize(int x, int y, int w, int h) override;
};

}  // namespace vorbix::gui
