// The notary tab: unwraps the object key of a deposit with the notary's
// private key and offers the session key for copying.
#pragma once

#include <string>
#include <string_view>

#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>

#include "gui/components.hpp"
#include "gui/grid.hpp"

namespace vorbix::gui::notaris {

// The session key, as lowercase hexadecimal text, of an object key (the
// announcement's hexadecimal KEY) unwrapped with the private key in
// `key_file`. White space around either text is ignored. Fails with the
// system's error for the key file, OpenSSL's error for a key that is no RSA
// private key or does not fit the object key, or the hexadecimal decoder's
// error. `ask` gives an encrypted key's passphrase.
std::string decrypt(std::string_view key_file, std::string_view object_key,
                    const crypto::key::AskPassphrase& ask = {});

// The copy button's label, and what it says for a moment after a copy.
inline constexpr const char* kCopy = "Kopieer";
inline constexpr const char* kCopied = "Gekopieerd";
inline constexpr double kCopiedSeconds = 1.5;

// The tab's widgets; the fields are its whole state.
struct Tab {
  Grid* grid = nullptr;
  Fl_Output* key_file = nullptr;
  Bound<Fl_Button>* choose_key_file = nullptr;
  Bound<Fl_Input>* object_key = nullptr;
  Fl_Output* result = nullptr;
  Bound<Fl_Button>* copy = nullptr;
};

// Builds the tab in the current group with its callbacks bound to `dialogs`
// and closes it.
Tab build(const components::Dialogs& dialogs);

// Adds the tab to the current Fl_Tabs, with the system's dialogs.
void draw();

}  // namespace vorbix::gui::notaris
