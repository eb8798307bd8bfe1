// The certificates tab: one button that asks for a folder and writes a new
// RSA key pair there, as the `cert` command does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>

#include "crypto/secret.hpp"

#include "gui/components.hpp"
#include "gui/grid.hpp"

namespace vorbix::gui::cert {

// Writes a key pair into `folder` and prints what `vorbix cert` with that
// output folder would (run header included; `process_argv` is what its
// "Commando: " line shows). Returns the text of the message box: the
// command's result line or "Fout bij het maken van certificaat: " and the
// error's own message; an earlier pair kept beside the new one adds the
// line "Vorige sleutels bewaard als ...". With `passphrase` the private key
// is encrypted with it.
std::string save(const std::string& folder, const std::vector<std::string>& process_argv,
                 const std::optional<crypto::SecretBytes>& passphrase = std::nullopt);

// The passphrase of a new key, typed twice in the password dialog; fails
// with "Geen wachtwoord gegeven" (cancelled), "Een leeg wachtwoord is niet
// toegestaan" or "De wachtwoorden komen niet overeen".
crypto::SecretBytes ask_new_passphrase(const components::Dialogs& dialogs);

struct Tab {
  Grid* grid = nullptr;
  Fl_Box* caption = nullptr;
  Bound<Fl_Button>* save = nullptr;
  // Below "Opslaan": whether the new private key gets a passphrase.
  Fl_Check_Button* with_passphrase = nullptr;
};

// Builds the tab in the current group with its callback bound to `dialogs`
// and closes it. "Opslaan" makes the pair on a worker thread and reports it
// through Fl::awake, so FLTK's lock must be on (Fl::lock) and the event loop
// running for the message to come.
Tab build(const components::Dialogs& dialogs, const std::vector<std::string>& process_argv);

// Adds the tab to the current Fl_Tabs, with the system's dialogs.
void draw(const std::vector<std::string>& process_argv);

}  // namespace vorbix::gui::cert
