#include "cmd/key.hpp"

#include <CLI/CLI.hpp>

#include "announcement.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"

namespace vorbix::cmd {

void KeyArgs::define(CLI::App& sub, KeyArgs& into) {
  sub.add_option("OBJ_KEY", into.obj_key, "de object-sleutel")->required();
  sub.add_option("KEY_FILE", into.key_file,
                 "private key file om het depotobject mee te ontsleutelen")
      ->required();
}

std::string KeyArgs::run() const {
  Announcement record;
  record.KEY = obj_key;
  const crypto::key::Pkey private_key = crypto::key::read_private_key(key_file);
  const crypto::SecretBytes session_key = record.decrypt_key(private_key.get());
  return crypto::hex::encode(session_key.span());
}

}  // namespace vorbix::cmd
