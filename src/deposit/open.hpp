// The notary's side of a deposit: the session key unwrapped from the object
// key, the deposit object checked against its announcement and decrypted
// back into its archive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "announcement.hpp"
#include "crypto/key.hpp"
#include "crypto/secret.hpp"
#include "deposit/folders.hpp"
#include "ui/reporter.hpp"

namespace vorbix::deposit {

// The session key wrapped in `object_key` (hexadecimal, as an
// announcement's KEY), unwrapped with the RSA private key in `key_file`.
// The key file is read first: its error (the system's, or OpenSSL's for a
// file that holds no RSA private key) comes before any about the object
// key, which fails with the hexadecimal decoder's error or OpenSSL's when it
// was not wrapped for this key. `ask` gives an encrypted key's passphrase.
crypto::SecretBytes unwrap_session_key(const std::string& key_file, std::string_view object_key,
                                       const crypto::key::AskPassphrase& ask = {});

// The final component of `filename` without its last extension; fails with
// "unable to derive base name from file name" when there is none or it is
// not valid UTF-8.
std::string object_base_name(std::string_view filename);

// Decrypts the deposit object `filename` (in the input folder) with
// `session_key` (64 hexadecimal digits) into the output folder as
// "{stem}.zip" and returns that path. Reports the step and the vault's
// counter. Fails with "Onbruikbare sessie-sleutel (heeft u onbedoeld een
// key-bestand gebruikt?)" for a key text that is no hexadecimal, before any
// file is touched.
std::string decrypt_deposit(const std::string& filename, std::string_view session_key,
                            const Folders& folders, ui::Reporter& report);
// The same with the key's bytes.
std::string decrypt_deposit(const std::string& filename, const crypto::SecretBytes& session_key,
                            const Folders& folders, ui::Reporter& report);

// From an announcement (in the input folder) to the decrypted deposit:
// checks the deposit object's checksum, unwraps the session key with the
// notary's private key (`key_file`, or "private-{CERTIFICAAT}.key", in the
// input folder) and decrypts the object into the output folder. Returns the
// announcement that was read. With a key that asks for no passphrase, the
// object is decrypted in the same read that takes its checksum; its lines
// come in the same order, and the archive is put in place only once the
// checksum matches.
announcement::Announcement open_deposit(const std::string& announcement_file,
                          const std::optional<std::string>& key_file, const Folders& folders,
                          ui::Reporter& report, const crypto::key::AskPassphrase& ask = {});

// Fails with "Onveilige bestandsnaam in aanmeldbericht: {value}" when a name
// taken from an announcement would leave the folder it is joined to (an
// absolute name or one with a ".." component) or holds a NUL byte, which
// would cut the path short (shown as \0 in the message).
void check_announcement_name(const std::string& value);

// The rule of check_announcement_name: whether `value`, joined to a folder as
// a file name, could leave it (absolute, a ".." component, a NUL byte).
bool is_unsafe_name(const std::string& value);
// `value` as those errors show it (a NUL as \0).
std::string shown_name(const std::string& value);

}  // namespace vorbix::deposit
