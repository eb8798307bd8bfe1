#include "cmd/decrypt.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include <CLI/CLI.hpp>
#include <sodium.h>

#include "cmd/context.hpp"
#include "deposit/open.hpp"
#include "ui/secret_input.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::cmd {

namespace {

// A session key is 64 digits; a line many times longer is no key at all (a
// key file given by mistake) and is not read on.
constexpr std::size_t kKeyLineLimit = 4096;

// The session key typed at the prompt or read from a pipe or file. A line
// too long to be a key fails as a key text that is no hexadecimal would.
std::string key_from_input(ui::Reporter& report) {
  // The header and anything before stand above the prompt.
  report.flush();
  std::optional<std::string> line = ui::read_secret_line("Sessiesleutel: ", kKeyLineLimit);
  if (!line || line->empty()) throw Error("Geen sessiesleutel gelezen van standaardinvoer");
  if (line->size() > kKeyLineLimit) {
    sodium_memzero(line->data(), line->size());
    throw Error("Onbruikbare sessie-sleutel (heeft u onbedoeld een key-bestand gebruikt?)");
  }
  return std::move(*line);
}

}  // namespace

DecryptArgs DecryptArgs::create(const std::string& filename, std::string session_key) {
  return DecryptArgs{filename, std::move(session_key)};
}

void DecryptArgs::define(CLI::App& sub, DecryptArgs& into) {
  sub.add_option("FILENAME", into.filename, "bestandsnaam van het depotobject")->required();
  sub.add_option("SESSION_KEY", into.session_key,
                 "- leest de sleutel van standaardinvoer (aanbevolen); anders de eenmalige "
                 "sleutel zoals ontvangen van de notaris, op de opdrachtregel zichtbaar voor "
                 "iedere gebruiker van de machine")
      ->required();
  sub.footer(
      "Voorbeelden:\n"
      "  vorbix decrypt bron.bin -          vraagt de sessiesleutel (zonder echo) of leest hem\n"
      "                                     van standaardinvoer: vorbix decrypt bron.bin - < sleutel.txt\n"
      "  vorbix decrypt bron.bin SLEUTEL    de sleutel als argument (blijft werken)");
}

std::string DecryptArgs::base_name(std::string_view filename) {
  return deposit::object_base_name(filename);
}

std::string DecryptArgs::run(const Arguments& args, ui::Reporter& report) const {
  if (session_key != kFromInput) {
    return deposit::decrypt_deposit(filename, std::string_view(session_key), args.folders(), report);
  }
  // A file name without a stem is refused before the key is asked for.
  deposit::object_base_name(filename);
  std::string key = key_from_input(report);
  struct Wipe {
    std::string& text;
    ~Wipe() { sodium_memzero(text.data(), text.size()); }
  } wipe{key};
  return deposit::decrypt_deposit(filename, std::string_view(key), args.folders(), report);
}

std::string DecryptArgs::result(const Arguments& args, ui::Reporter& report) const {
  return "Bestand ontsleuteld naar: " + util::lossy_utf8(run(args, report));
}

}  // namespace vorbix::cmd
