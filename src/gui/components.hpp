// Widget builders, file choosers and message boxes shared by the tabs.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <FL/Fl_Button.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Widget.H>

#include "crypto/key.hpp"
#include "crypto/secret.hpp"
#include "gui/grid.hpp"
#include "gui/source_place.hpp"

namespace vorbix::gui {

// Ends the program after showing an internal fault (a broken assumption of
// the program, never a user's mistake) in a message box: the description and
// the place in the program where it arose. Defined in gui.cpp.
[[noreturn]] void fatal(std::string_view what,
                        SourcePlace where = SourcePlace::current());

// A widget that owns its callback. The callback runs on the main thread
// inside the event loop; an exception that escapes it is an internal fault.
template <class W>
class Bound : public W {
 public:
  using W::W;

  void on(std::function<void()> action,
          SourcePlace where = SourcePlace::current()) {
    action_ = std::move(action);
    where_ = where;
    this->callback(&Bound::thunk, this);
  }

 private:
  static void thunk(Fl_Widget*, void* self) {
    auto* bound = static_cast<Bound*>(self);
    try {
      bound->action_();
    } catch (const std::exception& e) {
      fatal(e.what(), bound->where_);
    }
  }

  std::function<void()> action_;
  SourcePlace where_;
};

namespace components {

// What the tabs ask of the desktop: dialogs, message boxes and the
// clipboard. The window uses the real ones (system_dialogs); tests put their
// own in place to play a user.
struct Dialogs {
  // create_file_chooser
  std::function<std::string(int kind, const char* filter)> choose_path;
  // select_key_file: `ask` gives the passphrase of an encrypted key
  std::function<std::string(const crypto::key::AskPassphrase& ask)> choose_key_file;
  // ask_password: nothing when the user cancels
  std::function<std::optional<crypto::SecretBytes>(const std::string& prompt)> ask_password;
  // message
  std::function<void(const std::string&)> message;
  // puts a text on the system clipboard
  std::function<void(const std::string&)> copy;
};

// The kinds of create_file_chooser: one file or one folder.
enum ChooserKind : int { kPickFile = 0, kPickFolder = 1 };

// The background of read-only fields.
Fl_Color output_color();

// A tab: a grid filling the current group, carrying `label`, with 5 rows and 2
// columns, margins 15, gaps 10, columns at least 50 and 300 wide. Column 0
// gives room to the labels FLTK draws left of the fields.
Grid* create_tab(const char* label);

// An unlabelled grid of 1 row and 2 columns (at least 200 and 70 wide), no
// margins or gaps: a read-only field and the button that fills it.
Grid* create_row();

// A read-only field with a label and a grey background.
Fl_Output* create_output(const char* label);

// A create_row pair in the cell (row, 1) of a tab: a read-only field with
// its label in column 0 and the button that fills it in column 1.
std::pair<Fl_Output*, Bound<Fl_Button>*> add_field_row(Grid& tab, int row,
                                                       const char* field_label,
                                                       const char* button_label);

// Gives `chooser` the filter text of a create_file_chooser call. A folder
// chooser gets none: the GTK dialog applies a filter to the names of folders
// too and greys out every folder that does not match it, so that none could
// be opened or picked.
void set_filter(Fl_Native_File_Chooser& chooser, int kind, const char* filter);

// Shows the system's file or folder dialog with an FLTK filter text. Returns
// the chosen path (empty when the dialog gives none); fails with the dialog's
// error or, when the user cancels, with "Geen bestand geselecteerd".
std::string create_file_chooser(int kind, const char* filter);

// Asks for a private key file ("*.key") and checks that it holds a readable
// RSA private key, an encrypted one opened with what `ask` gives; fails with
// the chooser's or the key reader's error.
std::string select_key_file(const crypto::key::AskPassphrase& ask);

// A password dialog: `prompt` above a field that shows no characters, in a
// box titled "Wachtwoord". What was typed, or nothing when it is cancelled;
// FLTK's copy of it is wiped.
std::optional<crypto::SecretBytes> ask_password(const std::string& prompt);

// The passphrase of an encrypted key file through `dialogs`: "Wachtwoord
// voor '{key file}':"; fails with "Geen wachtwoord gegeven voor '{key
// file}'" when the dialog is cancelled or left empty.
crypto::key::AskPassphrase passphrase_dialog(const Dialogs& dialogs);

// The text of a message box for a failed action: the prefix and the error's
// own message, without its causes.
std::string error_text(std::string_view prefix, const std::exception& e);

// Asks for a folder; a cancelled or failed choice is shown as
// "Fout bij het kiezen van map: ..." and gives nothing.
std::optional<std::string> choose_folder(const Dialogs& dialogs);

// A message box at FLTK's default position. The text is shown as it is,
// broken into lines no wider than kMessageWidth pixels.
void message(const std::string& text);

// The widest line of text in a message box. FLTK sizes the box to its
// longest line; OpenSSL's error texts run to a thousand pixels on one line.
inline constexpr int kMessageWidth = 500;

// `text` broken into lines no wider than `max_width` as `width` measures
// them: at a blank where there is one (the blank goes), else inside the word.
// Line ends in the text stay; a line is never empty for want of room.
std::string wrap_text(std::string_view text, int max_width,
                      const std::function<int(std::string_view)>& width);

// Puts `text` in a read-only field, scrolled to its start, and the whole text
// in the field's tooltip: paths, keys and command lines are often longer than
// the field is wide.
void show_value(Fl_Output& field, std::string_view text);

// The tooltip of a value: lines of at most kTooltipColumns characters,
// broken after a '/' or a blank where there is one, so that a long path
// still fits the screen. Empty for an empty value.
inline constexpr std::size_t kTooltipColumns = 64;
std::string tooltip_text(std::string_view text);

// Shows `shown` as the label of `widget` for `seconds`, then `rest`.
// Nothing happens at the end if the widget is gone by then.
void flash_label(Fl_Widget& widget, const char* shown, const char* rest, double seconds);

// The real file dialogs, message boxes and clipboard.
Dialogs system_dialogs();

}  // namespace components
}  // namespace vorbix::gui
