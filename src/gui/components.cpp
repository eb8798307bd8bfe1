/*
 * Builds the grids and read-only fields of the tabs, and wraps FLTK's native dialogs, message
 * boxes and clipboard so that they can be passed around as one Dialogs value. A cancelled or
 * failed file choice travels as an exception, which choose_folder turns into a message box and an
 * empty result; a cancelled password is an empty optional until passphrase_dialog makes it an
 * error. A grid from create_tab or create_row stays FLTK's current group until its end() is
 * called, so widgets made meanwhile become its children. Text for a message box or tooltip is
 * first broken into shorter lines.
 */
#include "gui/components.hpp"

#include <cstring>
#include <memory>

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <fmt/format.h>
#include <sodium.h>

#include "crypto/key.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::gui::components {

Fl_Color output_color() { return fl_rgb_color(232, 232, 232); }

Grid* create_tab(const char* label) {
  Fl_Group* parent = Fl_Group::current();
  auto* tab = parent ? new Grid(parent->x(), parent->y(), parent->w(), parent->h())
                     : new Grid(0, 0, 0, 0);
  tab->copy_label(label);
  // The layout call must come first: it drops earlier track sizes, so column widths set before it
  // would be lost.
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
  // The row opens as the current group inside whichever group was current, so the field and button
  // below land in it; its end() makes the parent current again before the row is placed in the
  // tab.
  Grid* pair = create_row();
  Fl_Output* field = create_output(field_label);
  pair->widget(field, 0, 0);
  auto* button = new Bound<Fl_Button>(0, 0, 0, 0);
  button->copy_label(button_label);
  pair->widget(button, 0, 1);
  pair->end();
  tab.widget(pair, row, 1);
  return {field, button};
}

void set_filter(Fl_Native_File_Chooser& chooser, int kind, const char* filter) {
  if (kind == Fl_Native_File_Chooser::BROWSE_DIRECTORY ||
      kind == Fl_Native_File_Chooser::BROWSE_MULTI_DIRECTORY) {
    return;
  }
  chooser.filter(filter);
}

std::string create_file_chooser(int kind, const char* filter) {
  Fl_Native_File_Chooser chooser(kind);
  set_filter(chooser, kind, filter);
  switch (chooser.show()) {
    case -1: {
      const char* why = chooser.errmsg();
      // A missing or empty message from the chooser gets a fixed text, so the error shown to the
      // user is never blank.
      throw Error(why && *why ? why : "Het keuzevenster gaf een onbekende fout");
    }
    case 1:
      throw Error("Geen bestand geselecteerd");
    default:
      break;
  }
  const char* chosen = chooser.filename();
  return util::lossy_utf8(chosen ? chosen : "");
}

std::string select_key_file(const crypto::key::AskPassphrase& ask) {
  std::string path = create_file_chooser(kPickFile, "Key files\t*.key");
  // Refuse anything but a readable RSA private key at once; the key itself
  // is not kept.
  crypto::key::read_private_key(path, ask);
  return path;
}

std::optional<crypto::SecretBytes> ask_password(const std::string& prompt) {
  fl_message_title("Wachtwoord");
  const char* typed = fl_password("%s", nullptr, prompt.c_str());
  // Cancelling gives nothing, while confirming an empty field gives a passphrase of size 0;
  // callers can tell the two apart.
  if (!typed) return std::nullopt;
  const std::size_t len = std::strlen(typed);
  crypto::SecretBytes passphrase(len);
  if (len > 0) {
    std::memcpy(passphrase.data(), typed, len);
    // The dialog's field keeps its text in a buffer of its own until the
    // next dialog: it is wiped now.
    sodium_memzero(const_cast<char*>(typed), len);
  }
  return passphrase;
}

crypto::key::AskPassphrase passphrase_dialog(const Dialogs& dialogs) {
  // The lambda holds its own copy of the ask function, so it may outlive `dialogs`. An unset
  // function counts as a cancelled dialog.
  return [ask = dialogs.ask_password](const std::string& key_file) -> crypto::SecretBytes {
    const std::string shown = util::lossy_utf8(key_file);
    std::optional<crypto::SecretBytes> given =
        ask ? ask(fmt::format("Wachtwoord voor '{}':", shown)) : std::nullopt;
    if (!given || given->size() == 0) {
      throw Error(fmt::format("Geen wachtwoord gegeven voor '{}'", shown));
    }
    return std::move(*given);
  };
}

std::string error_text(std::string_view prefix, const std::exception& e) {
  std::string text(prefix);
  text += e.what();
  return text;
}

namespace {

// True for the second and later bytes of a UTF-8 character, which have the form 10xxxxxx. For "é"
// (C3 A9) it is false for C3 and true for A9.
bool continues_utf8(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The start of the character after the one at `pos`.
std::size_t next_char(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size() && continues_utf8(s[pos])) ++pos;
  return pos;
}

// Appends one line of text (no line ends in it), broken to `max_width`.
void wrap_line(std::string_view line, int max_width,
               const std::function<int(std::string_view)>& width, std::string& out) {
  while (width(line) > max_width) {
    // The longest start of the line that fits, at least one character.
    std::size_t fit = next_char(line, 0);
    // Grows the piece one whole character at a time, measuring the full start each time, and stops
    // at the first that is too wide. `fit` keeps the last end that passed.
    for (std::size_t end = next_char(line, fit); fit < line.size();
         end = next_char(line, end)) {
      if (width(line.substr(0, end)) > max_width) break;
      fit = end;
      if (end >= line.size()) break;
    }
    // The search includes position `fit`, so a blank just after the fitting text counts. With one
    // unit per character and a width of 2, "ab cd" gives fit 2, finds the blank at 2 and becomes
    // "ab" and "cd".
    const std::size_t blank = line.rfind(' ', fit);
    // A blank at position 0 is no break point, because breaking there would put out an empty line.
    if (blank != std::string_view::npos && blank > 0) {
      out += line.substr(0, blank);
      line.remove_prefix(blank + 1);
    } else {
      out += line.substr(0, fit);
      line.remove_prefix(fit);
    }
    out += '\n';
  }
  out += line;
}

}  // namespace

std::string wrap_text(std::string_view text, int max_width,
                      const std::function<int(std::string_view)>& width) {
  std::string out;
  while (true) {
    const std::size_t end = text.find('\n');
    // Without a further line end, `end` is npos and substr takes all that is left. Two line ends
    // in a row pass an empty piece, which keeps the blank line between them.
    wrap_line(text.substr(0, end), max_width, width, out);
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

void message(const std::string& text) {
  // Measured in the font of FLTK's message box.
  fl_font(fl_message_font_, fl_message_size_ > 0 ? fl_message_size_ : FL_NORMAL_SIZE);
  // fl_width measures in the font set last, so the fl_font call has to come before this.
  const std::string wrapped = wrap_text(text, kMessageWidth, [](std::string_view s) {
    return static_cast<int>(fl_width(s.data(), static_cast<int>(s.size())));
  });
  // The text goes in as an argument, not as the format, so a '%' in a path or error message is
  // shown as it is.
  fl_message("%s", wrapped.c_str());
}

std::string tooltip_text(std::string_view text) {
  std::string out;
  while (text.size() > kTooltipColumns) {
    // Break after the last '/' or blank of a full line, else at its end (not
    // inside a character).
    std::size_t cut = text.substr(0, kTooltipColumns).find_last_of("/ ");
    // The separator stays at the end of its line: a '/' at index 10 gives a cut of 11. One at
    // index 0 would leave a line of a single character, so the full width is taken instead. The
    // loop condition guarantees that text[cut] exists, and the step back below keeps a UTF-8
    // character whole.
    cut = cut == std::string_view::npos || cut == 0 ? kTooltipColumns : cut + 1;
    while (cut > 1 && continues_utf8(text[cut])) --cut;
    out += text.substr(0, cut);
    out += '\n';
    text.remove_prefix(cut);
  }
  out += text;
  return out;
}

void show_value(Fl_Output& field, std::string_view text) {
  field.value(text.data(), static_cast<int>(text.size()));
  // Setting the value leaves the cursor at the end, which would scroll a long text to its tail.
  field.position(0);
  const std::string tip = tooltip_text(text);
  field.copy_tooltip(tip.empty() ? nullptr : tip.c_str());
}

namespace {

// A label shown for a while; the widget may be gone when the time is up.
struct Flash {
  // The tracker is tied to the widget at construction and gives null once FLTK has deleted it.
  Flash(Fl_Widget* w, std::string rest_label) : widget(w), rest(std::move(rest_label)) {}
  Fl_Widget_Tracker widget;
  std::string rest;
};

void end_flash(void* data) {
  // Takes over the Flash allocated by flash_label. A timeout fires once, so it is freed exactly
  // once, also when the widget is gone.
  const std::unique_ptr<Flash> flash(static_cast<Flash*>(data));
  if (Fl_Widget* w = flash->widget.widget()) {
    w->copy_label(flash->rest.c_str());
    w->redraw();
  }
}

}  // namespace

void flash_label(Fl_Widget& widget, const char* shown, const char* rest, double seconds) {
  widget.copy_label(shown);
  widget.redraw();
  Fl::add_timeout(seconds, &end_flash, new Flash(&widget, rest));
}

Dialogs system_dialogs() {
  return Dialogs{
      .choose_path = &create_file_chooser,
      .choose_key_file = &select_key_file,
      .ask_password = &ask_password,
      .message = &message,
      .copy =
          [](const std::string& text) {
            // The last argument, 1, selects the clipboard rather than the X11 primary selection.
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

}  // namespace vorbix::gui::components
