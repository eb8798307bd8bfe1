#include "crypto/sign.hpp"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto/openssl_error.hpp"
#include "crypto/openssl_handles.hpp"

namespace vorbix::crypto::sign {

namespace {

// The digest length (32 for SHA-256), or the largest salt that the key's
// modulus leaves room for when that is less. OpenSSL 3.0's own default for
// signing is the largest salt, so the length is set explicitly.
int salt_length(EVP_PKEY* key) {
  const int digest_len = EVP_MD_get_size(EVP_sha256());
  const int bits = EVP_PKEY_get_bits(key);
  const int em_len = (bits - 1 + 7) / 8;
  return std::max(0, std::min(digest_len, em_len - digest_len - 2));
}

}  // namespace

std::vector<std::uint8_t> sign_reader(EVP_PKEY* private_key, const Reader& reader) {
  ERR_clear_error();
  ossl::MdCtx md(EVP_MD_CTX_new());
  if (!md) throw_openssl_error("EVP_MD_CTX_new failed");
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, private_key) <= 0) {
    throw_openssl_error("EVP_DigestSignInit failed");
  }
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0) {
    throw_openssl_error("EVP_PKEY_CTX_set_rsa_padding failed");
  }
  if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length(private_key)) <= 0) {
    throw_openssl_error("EVP_PKEY_CTX_set_rsa_pss_saltlen failed");
  }
  consume(reader, [&](std::span<const std::uint8_t> block) {
    if (EVP_DigestSignUpdate(md.get(), block.data(), block.size()) <= 0) {
      throw_openssl_error("EVP_DigestSignUpdate failed");
    }
  });
  std::size_t len = 0;
  if (EVP_DigestSignFinal(md.get(), nullptr, &len) <= 0) {
    throw_openssl_error("EVP_DigestSignFinal failed");
  }
  std::vector<std::uint8_t> signature(len, 0);
  if (EVP_DigestSignFinal(md.get(), signature.data(), &len) <= 0) {
    throw_openssl_error("EVP_DigestSignFinal failed");
  }
  signature.resize(len);
  return signature;
}

}  // namespace vorbix::crypto::sign
