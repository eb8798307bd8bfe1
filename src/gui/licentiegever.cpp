/*
 * Builds the tab that composes two command lines, `vorbix make` and `vorbix send`, for the user to
 * run; they are only shown here, not executed. The number, the folder and the key file are inputs,
 * and the callback of each one rebuilds just the lines that depend on it. The fields themselves
 * hold the state: a callback reads the other inputs back from their widgets. Until the inputs
 * suffice, the output field shows a hint in place of a command.
 */
#include "gui/licentiegever.hpp"

#include <algorithm>
#include <tuple>

#include "deposit/make.hpp"
#include "util/error.hpp"

namespace vorbix::gui::licentiegever {

namespace {

// The hint for a folder that make cannot name a deposit after.
constexpr const char* kNoNameHint = "Kies een map met een eigen naam";

}  // namespace

// Quotes a text so that a POSIX shell reads it as one word. Plain words stay as they are, and an
// empty text becomes '' so that the argument does not vanish.
std::string shell_word(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string word = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') word += "'\\''";
    else word += c;
  }
  word += '\'';
  return word;
}

void set_make_cmd(Fl_Output& field, std::string_view number, std::string_view folder) {
  if (number.empty() || folder.empty()) {
    components::show_value(field, "Vul een nummer en een map in");
    return;
  }
  if (!folder_name(folder)) {
    // make would refuse the line.
    components::show_value(field, kNoNameHint);
    return;
  }
  std::string line = "vorbix make ";
  line += shell_word(number);
  line += ' ';
  line += shell_word(folder);
  components::show_value(field, line);
}

std::optional<std::string> folder_name(std::string_view folder) {
  // make's own rule, so that the send line names the announcement that the
  // make line writes.
  try {
    return deposit::derive_base_name(std::string(folder));
  } catch (const Error&) {
    // Only Error means that the folder has no usable name; other exceptions pass through to the
    // caller.
    return std::nullopt;
  }
}

void set_send_cmd(Fl_Output& field, std::string_view folder, std::string_view key_file) {
  if (key_file.empty() || folder.empty()) {
    components::show_value(field, "Kies een map en een bestand");
    return;
  }
  const std::optional<std::string> name = folder_name(folder);
  if (!name) {
    // `make` cannot name a deposit after such a folder either.
    components::show_value(field, kNoNameHint);
    return;
  }
  std::string line = "vorbix send ";
  // The announcement is named without a directory: with the base name "src" and the key "/k/a
  // b.key" the line reads vorbix send src.json '/k/a b.key'.
  line += shell_word(*name + ".json");
  line += ' ';
  line += shell_word(key_file);
  components::show_value(field, line);
}

Tab build(const components::Dialogs& dialogs) {
  Tab tab;
  tab.grid = components::create_tab("Licentiegever\t\t");
  tab.number = new Bound<Fl_Input>(0, 0, 0, 0, "Nummer:");
  tab.grid->widget(tab.number, 0, 1);
  std::tie(tab.folder, tab.choose_folder) =
      components::add_field_row(*tab.grid, 1, "Bronmap:", "Kies een map");
  std::tie(tab.key_file, tab.choose_key_file) =
      components::add_field_row(*tab.grid, 2, "Privé-sleutel:", "Kies een bestand");
  tab.make = components::create_output("Depot-object maken:");
  tab.grid->widget(tab.make, 3, 1);
  tab.send = components::create_output("Aanmeldbericht verzenden:");
  tab.grid->widget(tab.send, 4, 1);

  // FLTK's default for an input: when the field loses focus after a change.
  tab.number->on([tab] { set_make_cmd(*tab.make, tab.number->value(), tab.folder->value()); });
  // The callbacks copy `tab`, a set of widget pointers, at this moment, so each widget they use
  // must have been created before. The copy also keeps them valid after build returns.
  tab.choose_folder->on([tab, dialogs] {
    const auto folder = components::choose_folder(dialogs);
    if (!folder) return;
    components::show_value(*tab.folder, *folder);
    // The folder occurs in both commands, so both are rebuilt; a cancelled choice has returned
    // above and leaves everything as it was.
    set_make_cmd(*tab.make, tab.number->value(), *folder);
    set_send_cmd(*tab.send, *folder, tab.key_file->value());
  });
  tab.choose_key_file->on([tab, dialogs] {
    std::string key_file;
    try {
      key_file = dialogs.choose_key_file(components::passphrase_dialog(dialogs));
    } catch (const std::exception& e) {
      dialogs.message(components::error_text("Fout bij het kiezen van bestand: ", e));
      return;
    }
    components::show_value(*tab.key_file, key_file);
    // The make line does not contain the key file, so only the send line changes.
    set_send_cmd(*tab.send, tab.folder->value(), key_file);
  });
  tab.grid->end();
  return tab;
}

// The returned Tab can be dropped: the widgets belong to their FLTK group and the callbacks have
// their own copies of the pointers.
void draw() { build(components::system_dialogs()); }

}  // namespace vorbix::gui::licentiegever
