#include "gui/gui.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Shared_Image.H>
#include <FL/fl_draw.H>
#include <fmt/format.h>

#include "gui/cert.hpp"
#include "gui/components.hpp"
#include "gui/licentiegever.hpp"
#include "gui/logo.hpp"
#include "gui/notaris.hpp"
#include "ui/banner.hpp"
#include "util/error.hpp"

// Last: the X11 headers define macros (None, Status, ...) that other headers trip over.
#include <FL/x.H>

namespace vorbix::gui {

namespace {

constexpr int kWidth = 700;
constexpr int kHeight = 225;

// Shows `text` in a box at (200, 200) and waits until it is closed. Used
// only on the way out, so it builds its own small window: nothing of the
// main window may be relied on any more.
void show_fatal_box(const std::string& text) {
  int text_w = 0, text_h = 0;
  fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
  fl_measure(text.c_str(), text_w, text_h, 0);
  const int w = std::clamp(text_w + 50, 300, 900);  // room for the label's own inset
  const int h = std::clamp(text_h + 80, 120, 600);
  Fl_Double_Window box(200, 200, w, h, "vorbix");
  auto* label = new Fl_Box(20, 15, w - 40, h - 65);
  label->copy_label(text.c_str());
  label->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_WRAP);
  auto* close = new Fl_Return_Button(w - 110, h - 40, 90, 25, "Sluiten");
  close->callback([](Fl_Widget* b, void*) { b->window()->hide(); });
  box.end();
  box.set_modal();
  box.position(200, 200);
  box.show();
  while (box.shown()) Fl::wait();
}

// The window has been opened: from then on a fatal error is shown there.
std::atomic<bool> g_display_open{false};

void on_terminate() {
  std::string what = "onbekende fout";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  fatal(what);
}

void init_all() {
  fl_register_images();
  fl_define_FL_ROUND_UP_BOX();
  fl_define_FL_SHADOW_BOX();
  fl_define_FL_ROUNDED_BOX();
  fl_define_FL_RFLAT_BOX();
  fl_define_FL_RSHADOW_BOX();
  fl_define_FL_DIAMOND_BOX();
  fl_define_FL_OVAL_BOX();
  fl_define_FL_PLASTIC_UP_BOX();
  fl_define_FL_GTK_UP_BOX();
  fl_define_FL_GLEAM_UP_BOX();
  fl_define_FL_SHADOW_LABEL();
  fl_define_FL_ENGRAVED_LABEL();
  fl_define_FL_EMBOSSED_LABEL();
}

// Opens the X display now, so that a missing one is an error of the run
// (FLTK itself would end the process).
void open_display() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = XDisplayName(nullptr);
    throw Error(fmt::format("Kan het beeldscherm niet openen: '{}'", name ? name : ""));
  }
  fl_open_display(display);
}

}  // namespace

std::string describe_fatal(std::string_view what, const SourcePlace& where) {
  return fmt::format("Interne fout: {}\nPlaats: {}:{} ({})", what, where.file_name(),
                     where.line(), where.function_name());
}

[[noreturn]] void fatal(std::string_view what, SourcePlace where) {
  static std::atomic<bool> reported{false};
  const std::string text = describe_fatal(what, where);
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  std::fflush(stderr);
  // A fault while the box itself is shown must not show another.
  if (g_display_open && !reported.exchange(true)) show_fatal_box(text);
  std::_Exit(1);
}

void Tabs::place_pages() {
  for (int i = 0; i < children(); ++i) {
    child(i)->resize(x(), y() + kBarHeight, w(), h() - kBarHeight);
  }
}

void Tabs::resize(int x, int y, int w, int h) {
  Fl_Tabs::resize(x, y, w, h);
  place_pages();
}

std::string run(const std::vector<std::string>& argv) {
  std::set_terminate(&on_terminate);

  open_display();
  g_display_open = true;
  init_all();
  Fl::lock();
  Fl::background(240, 240, 240);
  Fl::background2(255, 255, 255);
  Fl::foreground(0, 0, 0);

  Fl_Double_Window window(kWidth, kHeight);
  window.position((Fl::w() - kWidth) / 2, (Fl::h() - kHeight) / 2);
  window.copy_label(ui::banner().c_str());
  {
    const auto image = logo::decode(logo::png());
    if (!image) fatal("Failed to load logo");
    const auto icons = logo::icons(*image);
    std::vector<const Fl_RGB_Image*> list;
    for (const auto& icon : icons) list.push_back(icon.get());
    window.icons(list.data(), static_cast<int>(list.size()));  // FLTK keeps its own copies
  }

  auto* tabs = new Tabs(0, 0, kWidth, kHeight);
  try {
    notaris::draw();
    licentiegever::draw();
    cert::draw(argv);
  } catch (...) {
    // The half-built window goes with `window`; nothing may be added to it.
    Fl_Group::current(nullptr);
    throw;
  }
  tabs->end();
  tabs->place_pages();
  window.end();
  // Nothing is resizable: the window keeps its size.
  window.resizable(nullptr);
  window.show();

  Fl::run();
  return "Done.";
}

}  // namespace vorbix::gui
