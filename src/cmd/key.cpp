/*
 * Unwraps an object key with a private key file and puts the session key, as hexadecimal text, in
 * the result message.
 */
#include "cmd/key.hpp"

#include <CLI/CLI.hpp>

#include "cmd/passphrase.hpp"
#include "crypto/hex.hpp"
#include "deposit/open.hpp"

namespace vorbix::cmd {

void KeyArgs::define(CLI::App& sub, KeyArgs& into) {
  sub.add_option("OBJ_KEY", into.obj_key, "de object-sleutel")->required();
  sub.add_option("KEY_FILE", into.key_file,
                 "private key file om het depotobject mee te ontsleutelen")
      ->required();
}

std::string KeyArgs::run(const Arguments& args, ui::Reporter& report) const {
  const crypto::SecretBytes session_key =
      deposit::unwrap_session_key(key_file, obj_key, passphrase_source(args, &report));
  // Two digits for each byte, so a 32-byte key becomes 64 characters.
  return crypto::hex::encode(session_key.span());
}

std::string KeyArgs::result(const Arguments& args, ui::Reporter& report) const {
  return "Ontsleutelde sessie key: " + run(args, report);
}

}  // namespace vorbix::cmd
