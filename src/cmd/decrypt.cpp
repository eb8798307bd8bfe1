#include "cmd/decrypt.hpp"

#include <utility>

#include <CLI/CLI.hpp>

#include "cmd/context.hpp"
#include "deposit/open.hpp"

namespace vorbix::cmd {

DecryptArgs DecryptArgs::create(const std::string& filename, std::string session_key) {
  return DecryptArgs{filename, std::move(session_key)};
}

void DecryptArgs::define(CLI::App& sub, DecryptArgs& into) {
  sub.add_option("FILENAME", into.filename, "bestandsnaam van het depotobject")->required();
  sub.add_option("SESSION_KEY", into.session_key, "eenmalige sleutel zoals ontvangen van de notaris")
      ->required();
}

std::string DecryptArgs::base_name(std::string_view filename) {
  return deposit::object_base_name(filename);
}

std::string DecryptArgs::run(const Arguments& args, ui::Reporter& report) const {
  return deposit::decrypt_deposit(filename, std::string_view(session_key), args.folders(), report);
}

}  // namespace vorbix::cmd
