/*
 * Obtains a passphrase from a file, a terminal prompt or piped standard input, and hands it on as
 * SecretBytes. Both command entry points look at the passphrase file first and then at whether
 * standard input is a terminal; with neither, passphrase_source gives up while new_passphrase
 * reads a line. Every route refuses more than crypto::key::kMaxPassphrase bytes, and both entry
 * points refuse an empty answer last, so their callers get at least one byte or an exception.
 */
#include "cmd/passphrase.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "cmd/context.hpp"
#include "ui/secret_input.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::cmd {

namespace {

[[noreturn]] void too_long() {
  throw Error(fmt::format("Het wachtwoord is langer dan {} bytes", crypto::key::kMaxPassphrase));
}

// The bytes of a line read from the terminal or standard input, the text
// wiped behind them.
crypto::SecretBytes take(std::string& line) {
  crypto::SecretBytes bytes(line.size());
  std::copy(line.begin(), line.end(), bytes.data());
  sodium_memzero(line.data(), line.size());
  return bytes;
}

// One line from standard input, typed at `prompt` on a terminal; nullopt at
// the end of input.
std::optional<crypto::SecretBytes> read_line(std::string_view prompt) {
  std::optional<std::string> line = ui::read_secret_line(prompt, crypto::key::kMaxPassphrase);
  if (!line) return std::nullopt;
  if (line->size() > crypto::key::kMaxPassphrase) {
    // The throw below would release the string with the typed text still in it, so it is wiped
    // first.
    sodium_memzero(line->data(), line->size());
    too_long();
  }
  return take(*line);
}

bool same(const crypto::SecretBytes& a, const crypto::SecretBytes& b) {
  // sodium_memcmp takes the same time wherever the bytes differ, but reads one length from both
  // sides, so the sizes must match before it runs.
  return a.size() == b.size() && (a.size() == 0 || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool at_a_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace

crypto::SecretBytes passphrase_from_file(const std::string& path) {
  util::Fd fd = util::open_read(path);
  if (!fd) throw_last_os_error();
  // Room for the longest passphrase, its line end and one byte more.
  crypto::SecretBytes buf(crypto::key::kMaxPassphrase + 3);
  const std::size_t n = util::read_full(fd.get(), buf.span());
  const auto begin = buf.data();
  // Without a newline std::find gives the end, and all n bytes count as the line. For "abc\r\n" it
  // gives 4, and dropping the "\r" leaves 3.
  std::size_t len = static_cast<std::size_t>(std::find(begin, begin + n, '\n') - begin);
  if (len > 0 && buf.data()[len - 1] == '\r') --len;
  // A line cut off by the end of the buffer still has at least kMaxPassphrase + 2 bytes here, so
  // it is refused and not silently shortened.
  if (len > crypto::key::kMaxPassphrase) too_long();
  crypto::SecretBytes line(len);
  if (len > 0) std::memcpy(line.data(), buf.data(), len);
  return line;
}

crypto::key::AskPassphrase passphrase_source(const Arguments& args, ui::Reporter* report) {
  // The file name is copied into the function, which may thus outlive `args`; `report` is kept as
  // a bare pointer and must live as long as the function is used.
  return [file = args.passphrase_file, report](const std::string& key_file) -> crypto::SecretBytes {
    const std::string shown = util::lossy_utf8(key_file);
    std::optional<crypto::SecretBytes> given;
    if (file) {
      given = passphrase_from_file(*file);
    } else if (at_a_terminal()) {
      if (report) report->flush();
      given = read_line(fmt::format("Wachtwoord voor '{}': ", shown));
    } else {
      throw Error(fmt::format("'{}' is met een wachtwoord beveiligd en er is geen terminal om ernaar "
                              "te vragen; geef het met --passphrase-file BESTAND",
                              shown));
    }
    if (!given || given->size() == 0) {
      throw Error(fmt::format("Geen wachtwoord gegeven voor '{}'", shown));
    }
    return std::move(*given);
  };
}

crypto::SecretBytes new_passphrase(const Arguments& args, ui::Reporter& report) {
  std::optional<crypto::SecretBytes> given;
  if (args.passphrase_file) {
    given = passphrase_from_file(*args.passphrase_file);
  } else if (at_a_terminal()) {
    report.flush();
    given = read_line("Wachtwoord: ");
    // An empty first entry skips the repeat and fails at the check for an empty passphrase below.
    if (given && given->size() > 0) {
      const std::optional<crypto::SecretBytes> again = read_line("Herhaal wachtwoord: ");
      if (!again || !same(*given, *again)) throw Error("De wachtwoorden komen niet overeen");
    }
  } else {
    // No prompt for piped input. The end of input and an empty line get different errors: the
    // first here, the second below.
    given = read_line("");
    if (!given) throw Error("Geen wachtwoord gelezen van standaardinvoer");
  }
  if (!given || given->size() == 0) throw Error("Een leeg wachtwoord is niet toegestaan");
  return std::move(*given);
}

}  // namespace vorbix::cmd
