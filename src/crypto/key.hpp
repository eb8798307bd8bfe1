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

// PKCS#1 PEM of a private key ("-----BEGIN RSA PRIVATE KEY-----").
std::string private_key_to_pem(EVP_PKEY* key);
// SubjectPublicKeyInfo PEM of a key's public half ("-----BEGIN PUBLIC KEY-----").
std::string public_key_to_pem(EVP_PKEY* key);

}  // namespace vorbix::crypto::key
