/*
 * Makes, reads, writes and checks RSA keys through OpenSSL's EVP and PEM interfaces. Private keys
 * come in through read_private_key or private_key_from_pem, where an encrypted one sends OpenSSL
 * back to ask_pass_phrase; a PassphraseRequest carries the question in and the outcome out. Both
 * PEM readers end in require_rsa, so other key types do not get past them. Functions that report
 * OpenSSL's errors clear its per-thread error queue before they start, so that an older failure
 * does not end up in their message.
 */
#include "crypto/key.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <fmt/format.h>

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

// What the PEM reader's pass-phrase callback works with: the caller's
// question, asked at most once, and what became of it.
struct PassphraseRequest {
  // Borrowed from the caller of private_key_from_pem; it needs to live only as long as that call.
  const AskPassphrase* ask = nullptr;
  std::string name;  // the key file, as the caller named it
  // Stays false for a key that is not encrypted, which lets the reader tell a damaged file from a
  // passphrase problem.
  bool asked = false;
  std::optional<SecretBytes> given;
  std::exception_ptr failure;
};

// OpenSSL asks only for a key that is encrypted (and may ask again while it
// tries its decoders: the first answer is kept). Exceptions do not cross the
// C library: a failure is kept for the reader to throw.
int ask_pass_phrase(char* buf, int size, int, void* data) {
  auto& request = *static_cast<PassphraseRequest*>(data);
  if (!request.asked) {
    request.asked = true;
    if (request.ask && *request.ask) {
      try {
        request.given = (*request.ask)(request.name);
      } catch (...) {
        request.failure = std::current_exception();
      }
    }
  }
  // -1 tells OpenSSL that there is no passphrase, and the read fails. The size test also keeps the
  // copy below within OpenSSL's buffer of `size` bytes; the passphrase is handed over by length,
  // without a closing NUL.
  if (!request.given || request.given->size() == 0 ||
      request.given->size() > static_cast<std::size_t>(size)) {
    return -1;
  }
  std::memcpy(buf, request.given->data(), request.given->size());
  return static_cast<int>(request.given->size());
}

ossl::Bio memory_bio(const std::string& text) {
  // The BIO reads straight from the string without copying it, so `text` must stay alive and
  // unchanged for as long as the BIO is used.
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw_openssl_error("BIO_new_mem_buf failed");
  return bio;
}

// A key that is not RSA fails with OpenSSL's own "expecting an rsa key".
Pkey require_rsa(Pkey key) {
  if (!EVP_PKEY_is_a(key.get(), "RSA")) {
    // Puts the error in OpenSSL's queue first, as though the library had failed itself.
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
    throw_openssl_error("expecting an rsa key");
  }
  return key;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which has no closing NUL and goes when the BIO is
  // freed; hence the copy by length.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// A key file is a few KiB of PEM text; anything else (a pipe, a device, a
// huge file) is refused before it is read, or once it runs past 1 MiB.
std::string read_whole_file(const std::string& path) {
  return util::read_small_file(path, "een sleutelbestand");
}

}  // namespace

std::pair<Pkey, Pkey> generate_rsa() { return generate_rsa(kBits); }

std::pair<Pkey, Pkey> generate_rsa(unsigned bits) {
  ERR_clear_error();
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx) throw_openssl_error("EVP_PKEY_CTX_new_from_name failed");
  ossl::Bignum e(BN_new());
  // RSA_F4 is 65537, the usual public exponent. The set1 call below takes a copy, so `e` is still
  // freed here.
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
  // With a null pointer passed in, OpenSSL allocates the number and the caller owns it. Each one
  // goes into a Bignum before the next call that can throw.
  if (EVP_PKEY_get_bn_param(private_key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1) {
    throw_openssl_error("reading the modulus failed");
  }
  ossl::Bignum n(n_raw);
  if (EVP_PKEY_get_bn_param(private_key.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) {
    throw_openssl_error("reading the exponent failed");
  }
  ossl::Bignum pub_e(e_raw);
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  // The builder keeps only references to the numbers until OSSL_PARAM_BLD_to_param runs, so `n`
  // and `pub_e` must outlive that call.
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

Pkey read_private_key(const std::string& path, const AskPassphrase& ask) {
  std::string pem = read_whole_file(path);
  try {
    // The file's text may hold the key in the clear, so it is wiped both on success and on
    // failure, before the string's memory is released.
    Pkey key = private_key_from_pem(pem, ask, path);
    OPENSSL_cleanse(pem.data(), pem.size());
    return key;
  } catch (...) {
    OPENSSL_cleanse(pem.data(), pem.size());
    throw;
  }
}

Pkey private_key_from_pem(const std::string& pem, const AskPassphrase& ask,
                          const std::string& name) {
  ERR_clear_error();
  ossl::Bio bio = memory_bio(pem);
  PassphraseRequest request{&ask, name, false, std::nullopt, nullptr};
  // The last argument comes back as `data` in ask_pass_phrase, which may fill in `asked`, `given`
  // and `failure` during this call.
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, ask_pass_phrase, &request));
  if (!key) {
    const std::string shown = util::lossy_utf8(name);
    // The order of these cases counts. An exception from the question itself goes first, since
    // `asked` is then true as well and the user would be told that the passphrase is wrong. Next
    // comes an encrypted key with no way to ask, then a passphrase that did not work. When nothing
    // was asked, the PEM text itself could not be read.
    if (request.failure) {
      // The error thrown here is not OpenSSL's, so what the failed read left in the queue is
      // dropped.
      ERR_clear_error();
      std::rethrow_exception(request.failure);
    }
    if (request.asked && !ask) {
      ERR_clear_error();
      throw Error(fmt::format("'{}' is met een wachtwoord beveiligd", shown));
    }
    if (request.asked) {
      throw Error(fmt::format("Het wachtwoord voor '{}' is onjuist", shown),
                  {openssl_error_text("PEM_read_bio_PrivateKey failed")});
    }
    throw_openssl_error("PEM_read_bio_PrivateKey failed");
  }
  return require_rsa(std::move(key));
}

std::string private_key_to_encrypted_pem(EVP_PKEY* key, const SecretBytes& passphrase) {
  if (passphrase.size() == 0 || passphrase.size() > kMaxPassphrase) {
    throw Error("Een wachtwoord heeft 1 tot 1023 bytes");
  }
  ERR_clear_error();
  // Sets up PBES2 with scrypt and AES-256-CBC. The null salt and null IV make OpenSSL draw random
  // ones, the salt 16 bytes long, so writing the same key twice gives different text. The last
  // three arguments are scrypt's N, r and p; its memory use grows with N times r.
  X509_ALGOR* pbe = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 16, nullptr, kScryptN, 8, 1);
  if (!pbe) throw_openssl_error("PKCS5_pbe2_set_scrypt failed");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>
      info(EVP_PKEY2PKCS8(key));
  if (!info) {
    // `pbe` is a bare pointer until PKCS8_set0_pbe succeeds, so each way out before that must free
    // it by hand.
    X509_ALGOR_free(pbe);
    throw_openssl_error("EVP_PKEY2PKCS8 failed");
  }
  // The encrypted form takes the algorithm over; on failure it stays ours.
  std::unique_ptr<X509_SIG, ossl::Deleter<X509_SIG, X509_SIG_free>> sealed(
      PKCS8_set0_pbe(reinterpret_cast<const char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), info.get(), pbe));
  if (!sealed) {
    X509_ALGOR_free(pbe);
    throw_openssl_error("PKCS8_set0_pbe failed");
  }
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) throw_openssl_error("BIO_new failed");
  if (PEM_write_bio_PKCS8(bio.get(), sealed.get()) != 1) {
    throw_openssl_error("PEM_write_bio_PKCS8 failed");
  }
  return bio_text(bio.get());
}

Pkey public_key_from_pem(const std::string& pem) {
  ERR_clear_error();
  ossl::Bio bio = memory_bio(pem);
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) throw_openssl_error("PEM_read_bio_PUBKEY failed");
  return require_rsa(std::move(key));
}

// Accepts a notary's public key only when its size, its exponent and OpenSSL's own check all pass.
// The simple tests come first because they can name the offending number; the general check at the
// end can only add OpenSSL's text.
void check_notary_key(EVP_PKEY* key) {
  ERR_clear_error();
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < kMinNotaryBits) {
    // OpenSSL may give 0 or a negative number when the size is unknown; the message then shows 0.
    throw Error(fmt::format("De sleutel van de notaris is te zwak: {} bits (minstens {})",
                            std::max(bits, 0), kMinNotaryBits));
  }
  BIGNUM* e_raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) {
    throw_openssl_error("reading the exponent failed");
  }
  const ossl::Bignum e(e_raw);
  // The exponent as shown in messages: 65537 appears as its digits, while one of 4096 bits appears
  // as "van 4096 bits" and not as over a thousand digits.
  const auto exponent = [&] {
    if (BN_num_bits(e.get()) > 64) return fmt::format("van {} bits", BN_num_bits(e.get()));
    char* dec = BN_bn2dec(e.get());
    if (!dec) throw_openssl_error("BN_bn2dec failed");
    std::string text(dec);
    OPENSSL_free(dec);
    return text;
  };
  // A valid exponent has no factor in common with (p-1)(q-1), which is even, so an even one has no
  // matching private exponent. Zero counts as even and stops here too.
  if (!BN_is_odd(e.get())) {
    throw Error(fmt::format("De sleutel van de notaris is ongeldig: publieke exponent {} is even",
                            exponent()));
  }
  // BN_get_word gives a usable value only for a number that fits one machine word, so the length
  // is tested first. 65537 has 17 bits and is compared with the minimum; an exponent over 32 bits
  // skips the comparison.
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
  // Writes the older "RSA PRIVATE KEY" form. The null cipher means no encryption, so the returned
  // text is the key in the clear and must be handled as a secret.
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
  // Writes the "PUBLIC KEY" form, which public_key_from_pem reads back.
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) throw_openssl_error("PEM_write_bio_PUBKEY failed");
  return bio_text(bio.get());
}

}  // namespace vorbix::crypto::key
