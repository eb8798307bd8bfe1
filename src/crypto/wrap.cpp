/*
 * Encrypts and decrypts short byte strings with RSA-OAEP through OpenSSL's EVP interface. Both
 * directions build their context in one helper, so padding and digest cannot drift apart, then
 * call OpenSSL twice: once for a buffer size, once for the data.
 */
#include "crypto/wrap.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto/openssl_error.hpp"
#include "crypto/openssl_handles.hpp"

namespace vorbix::crypto::encrypt {

namespace {

// A key context for `key` with OAEP padding and SHA-256 as the OAEP digest
// (MGF1 follows it); `init` is EVP_PKEY_encrypt_init or EVP_PKEY_decrypt_init.
ossl::PkeyCtx oaep_context(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) throw_openssl_error("EVP_PKEY_CTX_new_from_pkey failed");
  if (init(ctx.get()) <= 0) throw_openssl_error("RSA-OAEP initialisation failed");
  // Padding can be set only after init has chosen the operation, and the OAEP digest only once
  // OAEP padding is in force.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
    throw_openssl_error("EVP_PKEY_CTX_set_rsa_padding failed");
  }
  if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0) {
    throw_openssl_error("EVP_PKEY_CTX_set_rsa_oaep_md failed");
  }
  return ctx;
}

}  // namespace

std::vector<std::uint8_t> encrypt_data(EVP_PKEY* public_key, std::span<const std::uint8_t> data) {
  ERR_clear_error();
  ossl::PkeyCtx ctx = oaep_context(public_key, EVP_PKEY_encrypt_init);
  std::size_t len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0) {
    throw_openssl_error("EVP_PKEY_encrypt failed");
  }
  std::vector<std::uint8_t> out(len, 0);
  // OAEP with SHA-256 takes up 66 bytes of the modulus length: a 2048-bit key accepts at most 190
  // bytes of data, and longer input fails.
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0) {
    throw_openssl_error("EVP_PKEY_encrypt failed");
  }
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> decrypt_data(EVP_PKEY* private_key, std::span<const std::uint8_t> data) {
  ERR_clear_error();
  ossl::PkeyCtx ctx = oaep_context(private_key, EVP_PKEY_decrypt_init);
  std::size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0) {
    throw_openssl_error("EVP_PKEY_decrypt failed");
  }
  // The queried length is an upper bound, the modulus size; the second call lowers len to the real
  // plaintext length, say from 256 to 32.
  std::vector<std::uint8_t> out(len, 0);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    throw_openssl_error("EVP_PKEY_decrypt failed");
  }
  // The plaintext is a key: leave no copy of it in the unused tail.
  OPENSSL_cleanse(out.data() + len, out.size() - len);
  // Shrinking never reallocates, so the wiped tail stays the only remainder.
  out.resize(len);
  return out;
}

}  // namespace vorbix::crypto::encrypt
