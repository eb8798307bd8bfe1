#include "crypto/key.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/openssl_error.hpp"
#include "crypto/openssl_handles.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/regular_file.hpp"

namespace vorbix::crypto::key {

namespace {

constexpr unsigned kBits = 4096;

// Supplies no pass phrase, so that an encrypted key fails instead of
// prompting on the terminal.
int no_pass_phrase(char*, int, int, void*) { return 0; }

ossl::Bio memory_bio(const std::string& text) {
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw_openssl_error("BIO_new_mem_buf failed");
  return bio;
}

// A key that is not RSA fails with OpenSSL's own "expecting an rsa key".
Pkey require_rsa(Pkey key) {
  if (!EVP_PKEY_is_a(key.get(), "RSA")) {
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
    throw_openssl_error("expecting an rsa key");
  }
  return key;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// A key file is a few KiB of PEM text; anything else (a pipe, a device, a
// huge file) is refused before it is read, or once it runs past 1 MiB.
std::string read_whole_file(const std::string& path) {
  return fs::read_small_file(path, "een sleutelbestand");
}

}  // namespace

std::pair<Pkey, Pkey> generate_rsa() { return generate_rsa(kBits); }

std::pair<Pkey, Pkey> generate_rsa(unsigned bits) {
  ERR_clear_error();
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx) throw_openssl_error("EVP_PKEY_CTX_new_from_name failed");
  ossl::Bignum e(BN_new());
  if (!e || BN_set_word(e.get(), RSA_F4) != 1) throw_openssl_error("BN_set_word failed");
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
    throw_openssl_error("RSA key generation setup failed");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) throw_openssl_error("RSA key generation failed");
  Pkey private_key(raw);

  // The public key is built anew from the modulus and the exponent alone.
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  if (EVP_PKEY_get_bn_param(private_key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1) {
    throw_openssl_error("reading the modulus failed");
  }
  ossl::Bignum n(n_raw);
  if (EVP_PKEY_get_bn_param(private_key.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) {
    throw_openssl_error("reading the exponent failed");
  }
  ossl::Bignum pub_e(e_raw);
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, pub_e.get()) != 1) {
    throw_openssl_error("building the public key parameters failed");
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) throw_openssl_error("building the public key parameters failed");
  ossl::PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pub_raw = nullptr;
  if (!from || EVP_PKEY_fromdata_init(from.get()) <= 0 ||
      EVP_PKEY_fromdata(from.get(), &pub_raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    throw_openssl_error("building the public key failed");
  }
  return {std::move(private_key), Pkey(pub_raw)};
}

Pkey read_private_key(const std::string& path) {
  std::string pem = read_whole_file(path);
  try {
    Pkey key = private_key_from_pem(pem);
    OPENSSL_cleanse(pem.data(), pem.size());
    return key;
  } catch (...) {
    OPENSSL_cleanse(pem.data(), pem.size());
    throw;
  }
}

Pkey private_key_from_pem(const std::string& pem) {
  ERR_clear_error();
  ossl::Bio bio = memory_bio(pem);
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) throw_openssl_error("PEM_read_bio_PrivateKey failed");
  return require_rsa(std::move(key));
}

Pkey public_key_from_pem(const std::string& pem) {
  ERR_clear_error();
  ossl::Bio bio = memory_bio(pem);
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) throw_openssl_error("PEM_read_bio_PUBKEY failed");
  return require_rsa(std::move(key));
}

void check_notary_key(EVP_PKEY* key) {
  ERR_clear_error();
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < kMinNotaryBits) {
    throw Error(fmt::format("De sleutel van de notaris is te zwak: {} bits (minstens {})",
                            std::max(bits, 0), kMinNotaryBits));
  }
  BIGNUM* e_raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) {
    throw_openssl_error("reading the exponent failed");
  }
  const ossl::Bignum e(e_raw);
  const auto exponent = [&] {
    if (BN_num_bits(e.get()) > 64) return fmt::format("van {} bits", BN_num_bits(e.get()));
    char* dec = BN_bn2dec(e.get());
    if (!dec) throw_openssl_error("BN_bn2dec failed");
    std::string text(dec);
    OPENSSL_free(dec);
    return text;
  };
  if (!BN_is_odd(e.get())) {
    throw Error(fmt::format("De sleutel van de notaris is ongeldig: publieke exponent {} is even",
                            exponent()));
  }
  if (BN_num_bits(e.get()) <= 32 && BN_get_word(e.get()) < kMinPublicExponent) {
    throw Error(fmt::format("De sleutel van de notaris is te zwak: publieke exponent {} "
                            "(minstens {})",
                            exponent(), kMinPublicExponent));
  }
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) throw_openssl_error("EVP_PKEY_CTX_new_from_pkey failed");
  if (EVP_PKEY_public_check(ctx.get()) != 1) {
    throw Error("De sleutel van de notaris is ongeldig: de controle van de publieke sleutel faalt",
                {openssl_error_text("EVP_PKEY_public_check failed")});
  }
}

std::string private_key_to_pem(EVP_PKEY* key) {
  ERR_clear_error();
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) throw_openssl_error("BIO_new failed");
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    throw_openssl_error("PEM_write_bio_PrivateKey_traditional failed");
  }
  return bio_text(bio.get());
}

std::string public_key_to_pem(EVP_PKEY* key) {
  ERR_clear_error();
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) throw_openssl_error("BIO_new failed");
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) throw_openssl_error("PEM_write_bio_PUBKEY failed");
  return bio_text(bio.get());
}

}  // namespace vorbix::crypto::key
