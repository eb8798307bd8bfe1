// The licensor tab: composes the `make` and `send` command lines of a
// deposit from a number, a source folder and a private key file. It runs
// neither; the lines are shown for copying.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>

#include "gui/components.hpp"
#include "gui/grid.hpp"

namespace vorbix::gui::licentiegever {

// `text` as one word of a POSIX shell command line: as it is when it holds
// only letters, digits and @%+=:,./_- (and is not empty), else in single
// quotes, with a quote inside written as '\''.
std::string shell_word(std::string_view text);

// "vorbix make {number} {folder}", each text one shell word (shell_word), so
// that the line runs as shown when it is pasted into a shell; a hint when
// either is empty or make could not name a deposit after the folder.
void set_make_cmd(Fl_Output& field, std::string_view number, std::string_view folder);

// "vorbix send {name}.json {key_file}", with name the folder's own name (the
// base name `make` gives the deposit's files), each path one shell word; a
// hint when either text is empty or make could not name a deposit after the
// folder.
void set_send_cmd(Fl_Output& field, std::string_view folder, std::string_view key_file);

// The base name make gives a deposit of this folder (derive_base_name):
// "app" for /Users/a/app/ and for app/.; none for "/", ".", ".." or a name
// that is not UTF-8.
std::optional<std::string> folder_name(std::string_view folder);

// The tab's widgets; the fields are its whole state.
struct Tab {
  Grid* grid = nullptr;
  Bound<Fl_Input>* number = nullptr;
  Fl_Output* folder = nullptr;
  Bound<Fl_Button>* choose_folder = nullptr;
  Fl_Output* key_file = nullptr;
  Bound<Fl_Button>* choose_key_file = nullptr;
  Fl_Output* make = nullptr;
  Fl_Output* send = nullptr;
};

// Builds the tab in the current group with its callbacks bound to `dialogs`
// and closes it. Throws Error when a widget cannot be placed.
Tab build(const components::Dialogs& dialogs);

// Adds the tab to the current Fl_Tabs, with the system's dialogs.
void draw();

}  // namespace vorbix::gui::licentiegever
