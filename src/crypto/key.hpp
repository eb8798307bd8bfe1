// RSA key objects: generation, PEM reading and writing. OpenSSL 3 EVP only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <openssl/evp.h>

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

// Reads the whole file, then parses an unencrypted PEM RSA private key
// (PKCS#1 or PKCS#8). The system's error when the file cannot be read,
// fs::read_small_file's for one that is no regular file (a pipe, a device)
// or holds more than 1 MiB, OpenSSL's error when it is no RSA private key.
Pkey read_private_key(const std::string& path);

// Parses a PEM RSA private key from memory (OpenSSL's error on failure).
Pkey private_key_from_pem(const std::string& pem);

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
// SubjectPublicKeyInfo PEM of a key's public half ("-----BEGIN PUBLIC KEY-----").
std::string public_key_to_pem(EVP_PKEY* key);

}  // namespace vorbix::crypto::key
