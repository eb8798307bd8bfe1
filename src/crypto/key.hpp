// RSA key objects: generation, PEM reading and writing. OpenSSL 3 EVP only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "crypto/secret.hpp"

namespace vorbix::crypto::key {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
// An RSA key (private or public only); owned, freed when dropped.
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A new 4096-bit key (e = 65537) and a separate public key with its modulus
// and exponent.
std::pair<Pkey, Pkey> generate_rsa();
// The same with another modulus size (tests use small keys for speed).
std::pair<Pkey, Pkey> generate_rsa(unsigned bits);

// Gives the passphrase of the encrypted key file `key_file` (a path as the
// caller named it), or throws why there is none. Called only for a key that
// is encrypted, at most once per read.
using AskPassphrase = std::function<SecretBytes(const std::string& key_file)>;

// The most bytes a passphrase may have (OpenSSL's PEM readers take no more).
inline constexpr std::size_t kMaxPassphrase = 1023;

// Reads the whole file, then parses a PEM RSA private key: PKCS#1 or
// PKCS#8, unencrypted, or encrypted (an encrypted PKCS#8 key of any cipher
// OpenSSL knows, or a traditional key with a "Proc-Type: 4,ENCRYPTED"
// header), whose passphrase `ask` gives. The system's error when the file
// cannot be read, OpenSSL's error when it is no RSA private key; for an
// encrypted key whatever `ask` throws, "'{path}' is met een wachtwoord
// beveiligd" without `ask`, and "Het wachtwoord voor '{path}' is onjuist"
// (OpenSSL's text as its cause) when the key does not open with the
// passphrase given.
Pkey read_private_key(const std::string& path, const AskPassphrase& ask = {});

// Parses a PEM RSA private key from memory (OpenSSL's error on failure);
// `name` is the key file's name in the errors about its passphrase.
Pkey private_key_from_pem(const std::string& pem, const AskPassphrase& ask = {},
                          const std::string& name = "");

// Parses a SubjectPublicKeyInfo PEM RSA public key (OpenSSL's error on failure).
Pkey public_key_from_pem(const std::string& pem);

// What a notary's public key must have before a session key is wrapped for
// it: a modulus of at least kMinNotaryBits and an odd public exponent of at
// least kMinPublicExponent (an exponent of 1 leaves the "wrapped" key in the
// clear), and OpenSSL's own check of the public key must pass.
inline constexpr int kMinNotaryBits = 2048;
inline constexpr unsigned long kMinPublicExponent = 65537;

// Fails when `key` (an RSA key) falls short of the above:
//   "De sleutel van de notaris is te zwak: {bits} bits (minstens 2048)"
//   "De sleutel van de notaris is te zwak: publieke exponent {e} (minstens 65537)"
//   "De sleutel van de notaris is ongeldig: publieke exponent {e} is even"
//   "De sleutel van de notaris is ongeldig: de controle van de publieke sleutel
//    faalt", caused by OpenSSL's error.
// An exponent wider than 64 bits is shown by its size ("van 300 bits").
void check_notary_key(EVP_PKEY* key);

// PKCS#1 PEM of a private key ("-----BEGIN RSA PRIVATE KEY-----").
std::string private_key_to_pem(EVP_PKEY* key);
// Encrypted PKCS#8 PEM of a private key ("-----BEGIN ENCRYPTED PRIVATE
// KEY-----"): AES-256-CBC under a key derived from `passphrase` by scrypt
// (N = kScryptN, r = 8, p = 1, OpenSSL's own choice for its scrypt keys and
// the most its readers take by default, and a random 16-byte salt), the form
// that `openssl pkey` opens with the passphrase.
inline constexpr std::uint64_t kScryptN = 16384;
std::string private_key_to_encrypted_pem(EVP_PKEY* key, const SecretBytes& passphrase);
// SubjectPublicKeyInfo PEM of a key's public half ("-----BEGIN PUBLIC KEY-----").
std::string public_key_to_pem(EVP_PKEY* key);

}  // namespace vorbix::crypto::key
