/*
 * Turns an announcement plus a private key into the decrypted deposit. The run reads the
 * announcement, checks its names, compares the deposit object's checksum, unwraps the session key
 * and hands it to the decrypt command. That order matters: a refused name or a wrong checksum ends
 * the run before the private key is read.
 */
#include "cmd/from_announcement.hpp"

#include <cstdio>

#include <CLI/CLI.hpp>
#include <sodium.h>
#include <fmt/format.h>

#include "cmd/decrypt.hpp"
#include "cmd/mod.hpp"
#include "crypto/checksum.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"

namespace vorbix::cmd {

void FromAnnouncementArgs::define(CLI::App& sub, FromAnnouncementArgs& into) {
  sub.add_option("ANNOUNCEMENT_FILE", into.announcement_file,
                 "bestandsnaam van het aanmeldbericht")
      ->required();
  sub.add_option("KEY_FILE", into.key_file, "key file om het depotobject mee te ontsleutelen");
}

// Throws for a name with a NUL byte, or with a root or parent component anywhere in it; "../x" is
// refused at its first component. The loop stops at the first hit or at the end of the path.
void check_announcement_name(const std::string& value) {
  // A NUL byte would end the path where the system reads it, naming another
  // file than the one the announcement shows (a JSON string may hold one).
  bool unsafe = value.find('\0') != std::string::npos;
  vorbix::path::Reader reader(value);
  while (!unsafe) {
    const auto c = reader.next();
    if (!c) break;
    unsafe = c->kind == vorbix::path::Kind::Root || c->kind == vorbix::path::Kind::Parent;
  }
  if (unsafe) {
    std::string shown;
    // Shows a NUL as the two characters \0, so that the name appears in full in the message.
    for (char c : value) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw Error(fmt::format("Onveilige bestandsnaam in aanmeldbericht: {}", shown));
  }
}

namespace {

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
}

}  // namespace

Announcement FromAnnouncementArgs::run(const Arguments& args) const {
  const std::string announcement_path = args.get_input_file(announcement_file);
  say(fmt::format("Ontsleutel depotobject uit aanmeldbericht {}\n", fs::lossy_utf8(announcement_path)));
  const Announcement record = Announcement::read(announcement_path);

  // The announcement comes from another party: its names must stay inside
  // the input folder.
  check_announcement_name(record.BASE_NAME);
  check_announcement_name(record.CERTIFICAAT);

  const std::string object_name = record.BASE_NAME + ".bin";
  const std::string object_path = args.get_input_file(object_name);
  say(fmt::format("Checksum van het depot-object '{}'", fs::lossy_utf8(object_path)));
  // The line has no newline yet, as the verdict completes it; flushing shows it while the checksum
  // of a possibly large object is calculated.
  if (std::fflush(stdout) != 0) throw_last_os_error();
  const std::string checksum = crypto::calculate_file_checksum(object_path);
  if (checksum != record.CHECKSUM) {
    say(" komt niet overeen met de verwachte waarde\n");
    throw Error(fmt::format("Checksum van het depot-object '{}' komt niet overeen met de verwachte waarde",
                            fs::lossy_utf8(object_path)));
  }
  say(" komt overeen met de verwachte waarde\n");

  // A typed KEY_FILE wins; otherwise a CERTIFICAAT of "abc" gives private-abc.key.
  const std::string key_name = key_file ? *key_file : "private-" + record.CERTIFICAAT + ".key";
  const std::string key_path = args.get_input_file(key_name);
  crypto::key::Pkey private_key = crypto::key::read_private_key(key_path);
  say(fmt::format("Ontsleutel session key met privé sleutel notaris: {}\n", fs::lossy_utf8(key_path)));
  std::fflush(stdout);
  std::string session_key;
  {
    // The raw key bytes live only in this block; after it the hexadecimal text remains, and the
    // private key is released before the decryption starts.
    const crypto::SecretBytes key_bytes = record.decrypt_key(private_key.get());
    session_key = crypto::hex::encode(key_bytes.span());
  }
  private_key.reset();

  DecryptArgs decrypt = DecryptArgs::create(object_name, std::move(session_key));
  try {
    decrypt.run(args);
  } catch (...) {
    // Wipes the session key on the failing path as well; sodium_memzero is not optimised away, as
    // a plain memset before destruction could be.
    sodium_memzero(decrypt.session_key.data(), decrypt.session_key.size());
    throw;
  }
  sodium_memzero(decrypt.session_key.data(), decrypt.session_key.size());
  return record;
}

}  // namespace vorbix::cmd
