#include "gui/notaris.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "crypto/hex.hpp"
#include "deposit/open.hpp"
#include "util/text.hpp"

namespace vorbix::gui::notaris {

namespace {

// The code points with Unicode's White_Space property.
bool is_white_space(char32_t c) { return vorbix::util::is_white_space(c); }

// Decodes the well-formed UTF-8 sequence of `len` bytes at `s`; 0xFFFFFFFF
// when it is not one (such bytes are never white space).
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char lead = b(0);
  len = 1;
  if (lead < 0x80) return lead;
  std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || pos + n > s.size()) return 0xFFFFFFFF;
  char32_t c = lead & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFFFFFF;
    c = (c << 6) | (b(i) & 0x3F);
  }
  len = n;
  return c;
}

// The text without the Unicode white space at its start and end.
std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // The start of the last sequence: step back over continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!is_white_space(decode_at(s, start, len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// The passphrase that opened the chosen key file, so that each object key
// is unwrapped without asking again; asked in the dialog when there is none
// for the file (it was replaced by an encrypted one since). A passphrase
// given is kept only once it has opened the key.
class RememberedPassphrase {
 public:
  crypto::key::AskPassphrase asking(const components::Dialogs& dialogs) {
    return [this, ask = components::passphrase_dialog(dialogs)](const std::string& file) {
      if (passphrase_ && file == key_file_) return *passphrase_;
      pending_ = ask(file);
      pending_file_ = file;
      return *pending_;
    };
  }
  // The key opened: a passphrase given for it is its file's from now on.
  void opened() {
    if (pending_) {
      passphrase_ = std::move(pending_);
      key_file_ = pending_file_;
    }
    pending_.reset();
  }
  void failed() { pending_.reset(); }

 private:
  std::string key_file_;
  std::optional<crypto::SecretBytes> passphrase_;
  std::string pending_file_;
  std::optional<crypto::SecretBytes> pending_;
};

}  // namespace

std::string decrypt(std::string_view key_file, std::string_view object_key,
                    const crypto::key::AskPassphrase& ask) {
  const crypto::SecretBytes session_key =
      deposit::unwrap_session_key(std::string(trim(key_file)), trim(object_key), ask);
  return crypto::hex::encode(session_key.span());
}

Tab build(const components::Dialogs& dialogs) {
  Tab tab;
  tab.grid = components::create_tab("Notaris\t\t");

  std::tie(tab.key_file, tab.choose_key_file) =
      components::add_field_row(*tab.grid, 0, "Privé-sleutel:", "Kies een bestand");

  tab.object_key = new Bound<Fl_Input>(0, 0, 0, 0, "Object-sleutel:");
  tab.grid->widget(tab.object_key, 1, 1);

  std::tie(tab.result, tab.copy) =
      components::add_field_row(*tab.grid, 2, "Eenmalige sleutel:", kCopy);

  auto remembered = std::make_shared<RememberedPassphrase>();
  tab.choose_key_file->on([tab, dialogs, remembered] {
    try {
      const std::string chosen = dialogs.choose_key_file(remembered->asking(dialogs));
      remembered->opened();
      components::show_value(*tab.key_file, chosen);
    } catch (const std::exception& e) {
      // The field keeps the key file it had, and its passphrase.
      remembered->failed();
      dialogs.message(components::error_text("Fout bij het kiezen van bestand: ", e));
    }
  });
  // FLTK's default for an input: when the field loses focus after a change.
  tab.object_key->on([tab, dialogs, remembered] {
    try {
      components::show_value(*tab.result, decrypt(tab.key_file->value(), tab.object_key->value(),
                                                  remembered->asking(dialogs)));
      remembered->opened();
    } catch (const std::exception& e) {
      remembered->failed();
      components::show_value(*tab.result, components::error_text("Ontsleutelen mislukt: ", e));
    }
  });
  tab.copy->on([tab, dialogs] {
    dialogs.copy(tab.result->value());
    // Nothing else shows that the clipboard now holds the key.
    components::flash_label(*tab.copy, kCopied, kCopy, kCopiedSeconds);
  });
  tab.grid->end();
  return tab;
}

void draw() { build(components::system_dialogs()); }

}  // namespace vorbix::gui::notaris
