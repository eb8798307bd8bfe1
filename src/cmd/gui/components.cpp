/*
 * Builds the shared pieces of the window's tabs: grids, read-only fields, buttons, and the dialogs
 * for choosing files and showing text. Tabs get the dialogs as functions in a Dialogs value, which
 * system_dialogs fills with the real ones. The choosers report failure and cancelling by throwing;
 * choose_folder turns that into a message and an empty result.
 */
#include "cmd/gui/components.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/fl_ask.H>

#include "crypto/key.hpp"
#include "error.hpp"
#include "fsutil.hpp"

namespace vorbix::cmd::gui::components {

Fl_Color output_color() { return fl_rgb_color(232, 232, 232); }

Grid* create_tab(const char* label) {
  // Takes the size of the group being built, if there is one. The new grid then becomes FLTK's
  // current group, so widgets made next land in it until the caller calls end().
  Fl_Group* parent = Fl_Group::current();
  auto* tab = parent ? new Grid(parent->x(), parent->y(), parent->w(), parent->h())
                     : new Grid(0, 0, 0, 0);
  tab->copy_label(label);
  tab->layout(5, 2, 15, 10);
  tab->col_width(0, 50);
  tab->col_width(1, 300);
  return tab;
}

Grid* create_row() {
  auto* row = new Grid(0, 0, 0, 0);
  row->layout(1, 2);
  row->col_width(0, 200);
  row->col_width(1, 70);
  return row;
}

Fl_Output* create_output(const char* label) {
  auto* out = new Fl_Output(0, 0, 0, 0);
  out->copy_label(label);
  out->color(output_color());
  return out;
}

std::pair<Fl_Output*, Bound<Fl_Button>*> add_field_row(Grid& tab, int row,
                                                       const char* field_label,
                                                       const char* button_label) {
  Grid* pair = create_row();
  Fl_Output* field = create_output(field_label);
  pair->widget(field, 0, 0);
  auto* button = new Bound<Fl_Button>(0, 0, 0, 0);
  button->copy_label(button_label);
  pair->widget(button, 0, 1);
  // Closes the row, so that widgets made afterwards do not become its children.
  pair->end();
  tab.widget(pair, row, 1);
  return {field, button};
}

std::string create_file_chooser(int kind, const char* filter) {
  Fl_Native_File_Chooser chooser(kind);
  chooser.filter(filter);
  switch (chooser.show()) {
    case -1: {
      const char* why = chooser.errmsg();
      throw Error(why && *why ? why : "Het keuzevenster gaf een onbekende fout");
    }
    // Cancelling is an exception too, so a returned path means that the user confirmed a choice.
    case 1:
      throw Error("Geen bestand geselecteerd");
    default:
      break;
  }
  const char* chosen = chooser.filename();
  return fs::lossy_utf8(chosen ? chosen : "");
}

std::string select_key_file() {
  std::string path = create_file_chooser(kPickFile, "Key files\t*.key");
  // Refuse anything but a readable RSA private key at once; the key itself
  // is not kept.
  crypto::key::read_private_key(path);
  return path;
}

std::string error_text(std::string_view prefix, const std::exception& e) {
  std::string text(prefix);
  text += e.what();
  return text;
}

// The fixed format keeps a percent sign in the text from being read as a conversion.
void message(const std::string& text) { fl_message("%s", text.c_str()); }

Dialogs system_dialogs() {
  return Dialogs{
      .choose_path = &create_file_chooser,
      .choose_key_file = &select_key_file,
      .message = &message,
      .copy =
          [](const std::string& text) {
            // Destination 1 is the clipboard; 0 would be the selection buffer.
            Fl::copy(text.data(), static_cast<int>(text.size()), 1);
          },
  };
}

std::optional<std::string> choose_folder(const Dialogs& dialogs) {
  try {
    return dialogs.choose_path(kPickFolder, "Folders");
  } catch (const std::exception& e) {
    dialogs.message(error_text("Fout bij het kiezen van map: ", e));
    return std::nullopt;
  }
}

}  // namespace vorbix::cmd::gui::components
