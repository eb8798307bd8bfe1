#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/key.hpp"
#include "crypto/openssl_handles.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::crypto::key {
namespace {

using test::TempDir;

using test::in_dir;
using test::error_of;

BIGNUM* bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return bn;
}

// Generating at the real size is slow: one test does it, the others use a
// smaller key made once per process.
class SmallKey : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!pair_) pair_ = new std::pair<Pkey, Pkey>(generate_rsa(2048));
  }
  static EVP_PKEY* priv() { return pair_->first.get(); }
  static EVP_PKEY* pub() { return pair_->second.get(); }
  static std::pair<Pkey, Pkey>* pair_;
};
std::pair<Pkey, Pkey>* SmallKey::pair_ = nullptr;

TEST(GenerateRsa, Makes4096BitKeysWithExponent65537AndAMatchingPublicKey) {
  auto [priv, pub] = generate_rsa();
  EXPECT_EQ(EVP_PKEY_get_bits(priv.get()), 4096);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 4096);
  EXPECT_TRUE(EVP_PKEY_is_a(priv.get(), "RSA"));
  EXPECT_TRUE(EVP_PKEY_is_a(pub.get(), "RSA"));
  BIGNUM* e = bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  // Same modulus and exponent; the public key has no private part.
  EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1);
  BIGNUM* d = bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_D);
  EXPECT_EQ(d, nullptr);
  BN_free(d);
  EXPECT_EQ(public_key_to_pem(priv.get()), public_key_to_pem(pub.get()));
}

TEST(GenerateRsa, TwoPairsDiffer) {
  auto a = generate_rsa(1024);
  auto b = generate_rsa(1024);
  EXPECT_NE(EVP_PKEY_eq(a.first.get(), b.first.get()), 1);
}

TEST_F(SmallKey, PemFormsAndRoundTrips) {
  const std::string priv_pem = private_key_to_pem(priv());
  const std::string pub_pem = public_key_to_pem(pub());
  EXPECT_EQ(priv_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(priv_pem.ends_with("-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(pub_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_TRUE(pub_pem.ends_with("-----END PUBLIC KEY-----\n"));

  Pkey priv_back = private_key_from_pem(priv_pem);
  Pkey pub_back = public_key_from_pem(pub_pem);
  EXPECT_EQ(EVP_PKEY_eq(priv_back.get(), priv()), 1);
  EXPECT_EQ(EVP_PKEY_eq(pub_back.get(), pub()), 1);
  EXPECT_EQ(private_key_to_pem(priv_back.get()), priv_pem);
}

TEST_F(SmallKey, ReadPrivateKeyReadsTheFileWeWrite) {
  TempDir dir;
  test::write_file(dir / "private.key", private_key_to_pem(priv()));
  Pkey back = read_private_key(dir / "private.key");
  EXPECT_EQ(EVP_PKEY_eq(back.get(), priv()), 1);
}

// Key files made by the openssl command, and what reading them gives.
struct KeyFileCase {
  const char* name;
  std::string make;      // shell command writing k.pem in the folder ("" for none)
  std::string content;   // or this content
  std::string error;     // "" when the key is read
  const char* passphrase = nullptr;  // what the question for a passphrase gives; none: no question
};

class ReadPrivateKey : public testing::TestWithParam<KeyFileCase> {};

TEST_P(ReadPrivateKey, AcceptsRsaPemAndRejectsTheRest) {
  const auto& c = GetParam();
  TempDir dir;
  if (!c.make.empty()) {
    auto r = test::sh(c.make, in_dir(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
  } else {
    test::write_file(dir / "k.pem", c.content);
  }
  int asked = 0;
  AskPassphrase ask;
  if (c.passphrase) {
    ask = [&](const std::string& file) {
      ++asked;
      EXPECT_EQ(file, dir / "k.pem");
      const std::string p = c.passphrase;
      return SecretBytes(std::vector<std::uint8_t>(p.begin(), p.end()));
    };
  }
  std::string error = error_of([&] {
    Pkey k = read_private_key(dir / "k.pem", ask);
    EXPECT_TRUE(EVP_PKEY_is_a(k.get(), "RSA"));
  });
  if (c.error.empty()) {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Only an encrypted key asks, and once.
  const bool encrypted = test::read_file(dir / "k.pem").find("ENCRYPTED") != std::string::npos;
  EXPECT_EQ(asked, encrypted && c.passphrase ? 1 : 0);
}

const std::string kNoPem = "error:1E08010C:DECODER routines::unsupported";
const std::string kOpensslEncrypted =
    "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes256 -pass pass:geheim -out k.pem";

INSTANTIATE_TEST_SUITE_P(
    Files, ReadPrivateKey,
    testing::Values(
        KeyFileCase{"Pkcs1", "openssl genrsa -traditional -out k.pem 1024 2>/dev/null", "", ""},
        KeyFileCase{"Pkcs8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem", "", ""},
        KeyFileCase{"Pkcs8WithTextBeforeIt",
                    "echo 'Bag of notes' > k.pem && openssl genpkey -algorithm RSA "
                    "-pkeyopt rsa_keygen_bits:1024 >> k.pem",
                    "", ""},
        KeyFileCase{"PublicKeyPem",
                    "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | "
                    "openssl pkey -pubout -out k.pem",
                    "", kNoPem},
        KeyFileCase{"EmptyFile", "", "", kNoPem},
        KeyFileCase{"NotPem", "", "just some text\n", kNoPem},
        KeyFileCase{"EcKey", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem",
                    "", "error:0300007F:digital envelope routines::expecting an rsa key"},
        KeyFileCase{"EncryptedPkcs8WithoutAQuestion", kOpensslEncrypted, "", "k.pem' is met een wachtwoord beveiligd"},
        KeyFileCase{"EncryptedPkcs8", kOpensslEncrypted, "", "", "geheim"},
        KeyFileCase{"EncryptedPkcs8WrongPassphrase", kOpensslEncrypted, "",
                    "Het wachtwoord voor '", "fout"},
        KeyFileCase{"EncryptedTraditional",
                    "openssl genrsa -traditional -out plain.pem 1024 2>/dev/null && openssl rsa -in "
                    "plain.pem -aes256 -traditional -passout pass:geheim -out k.pem 2>/dev/null",
                    "", "", "geheim"},
        KeyFileCase{"UnencryptedAsksNothing", "openssl genrsa -traditional -out k.pem 1024 2>/dev/null",
                    "", "", "unused"}),
    test::CaseName());

TEST(ReadPrivateKeyFile, MissingFileGivesTheSystemError) {
  TempDir dir;
  try {
    read_private_key(dir / "missing.key");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

TEST(ReadPrivateKeyFile, FolderGivesTheSystemError) {
  TempDir dir;
  EXPECT_EQ(error_of([&] { read_private_key(dir.path()); }), "Is a directory");
}

TEST_F(SmallKey, PublicKeyFromPemRejectsPrivateKeysAndNonRsaKeys) {
  EXPECT_NE(error_of([&] { public_key_from_pem(private_key_to_pem(priv())); }).find(kNoPem),
            std::string::npos);
  EXPECT_NE(error_of([&] { public_key_from_pem(""); }).find(kNoPem), std::string::npos);
  TempDir dir;
  auto r = test::sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | "
                    "openssl pkey -pubout -out ec.pub", in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(error_of([&] { public_key_from_pem(test::read_file(dir / "ec.pub")); }),
            "error:0300007F:digital envelope routines::expecting an rsa key");
}

TEST_F(SmallKey, OpensslReadsOurPemFiles) {
  TempDir dir;
  test::write_file(dir / "private.key", private_key_to_pem(priv()));
  test::write_file(dir / "public.key", public_key_to_pem(pub()));
  auto check = test::sh("openssl rsa -check -noout -in private.key", in_dir(dir.path()));
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "RSA key ok\n");
  auto m1 = test::sh("openssl rsa -noout -modulus -in private.key", in_dir(dir.path()));
  auto m2 = test::sh("openssl rsa -pubin -noout -modulus -in public.key", in_dir(dir.path()));
  EXPECT_EQ(m1.status, 0);
  EXPECT_EQ(m2.status, 0);
  EXPECT_EQ(m1.out, m2.out);
  EXPECT_EQ(m1.out.rfind("Modulus=", 0), 0u);
}

// An RSA public key of any modulus and exponent, as a service could send
// one: OpenSSL builds it from the two numbers without judging them.
Pkey public_key_of(const BIGNUM* n, const BIGNUM* e) {
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  EXPECT_TRUE(bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) == 1);
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_TRUE(ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1);
  // Through PEM, the way the service's key arrives.
  return public_key_from_pem(public_key_to_pem(raw ? Pkey(raw).get() : nullptr));
}

ossl::Bignum number(const char* hex) {
  BIGNUM* bn = nullptr;
  EXPECT_GT(BN_hex2bn(&bn, hex), 0);
  return ossl::Bignum(bn);
}

struct NotaryKeyCase {
  const char* name;
  // The modulus: of a generated key of `bits` (0: the suite's 2048-bit
  // key), times `times`, plus `plus`.
  unsigned bits;
  unsigned times;
  int plus;
  const char* exponent;  // hexadecimal
  std::string error;     // empty: the key passes
  std::string cause = {};
};

void PrintTo(const NotaryKeyCase& c, std::ostream* os) { *os << c.name; }

class NotaryKey : public SmallKey, public testing::WithParamInterface<NotaryKeyCase> {};

TEST_P(NotaryKey, StrongEnoughToWrapASessionKey) {
  const auto& c = GetParam();
  std::pair<Pkey, Pkey> generated;
  EVP_PKEY* source = pub();
  if (c.bits) {
    generated = generate_rsa(c.bits);
    source = generated.second.get();
  }
  ossl::Bignum n(bn_param(source, OSSL_PKEY_PARAM_RSA_N));
  ASSERT_TRUE(n);
  ossl::Bignum times(BN_new());
  const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn_ctx(BN_CTX_new(), &BN_CTX_free);
  ASSERT_TRUE(BN_set_word(times.get(), c.times) == 1 &&
              BN_mul(n.get(), n.get(), times.get(), bn_ctx.get()) == 1);
  if (c.plus > 0) {
    ASSERT_EQ(BN_add_word(n.get(), static_cast<BN_ULONG>(c.plus)), 1);
  } else if (c.plus < 0) {
    ASSERT_EQ(BN_sub_word(n.get(), static_cast<BN_ULONG>(-c.plus)), 1);
  }
  const ossl::Bignum e = number(c.exponent);
  const Pkey key = public_key_of(n.get(), e.get());
  ASSERT_TRUE(key);

  const auto failure = [&]() -> std::optional<std::pair<std::string, std::vector<std::string>>> {
    try {
      check_notary_key(key.get());
    } catch (const std::exception& ex) {
      return std::pair{std::string(ex.what()), causes_of(ex)};
    }
    return std::nullopt;
  }();
  if (c.error.empty()) {
    EXPECT_FALSE(failure) << failure->first;
    return;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->first, c.error);
  if (c.cause.empty()) {
    EXPECT_TRUE(failure->second.empty());
  } else {
    ASSERT_EQ(failure->second.size(), 1u);
    EXPECT_NE(failure->second[0].find(c.cause), std::string::npos) << failure->second[0];
  }
}

const std::string kWeak = "De sleutel van de notaris is te zwak: ";
const std::string kInvalid = "De sleutel van de notaris is ongeldig: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, NotaryKey,
    testing::Values(
        NotaryKeyCase{"Usual", 0, 1, 0, "10001", ""},
        NotaryKeyCase{"LargeOddExponent", 0, 1, 0, "100000000000000000001", ""},
        NotaryKeyCase{"Modulus1024", 1024, 1, 0, "10001", kWeak + "1024 bits (minstens 2048)"},
        NotaryKeyCase{"Modulus2047", 2047, 1, 0, "10001", kWeak + "2047 bits (minstens 2048)"},
        NotaryKeyCase{"ExponentOne", 0, 1, 0, "1", kWeak + "publieke exponent 1 (minstens 65537)"},
        NotaryKeyCase{"ExponentThree", 0, 1, 0, "3", kWeak + "publieke exponent 3 (minstens 65537)"},
        NotaryKeyCase{"ExponentJustBelow", 0, 1, 0, "FFFF",
                      kWeak + "publieke exponent 65535 (minstens 65537)"},
        NotaryKeyCase{"EvenExponent", 0, 1, 0, "10002", kInvalid + "publieke exponent 65538 is even"},
        NotaryKeyCase{"WideEvenExponent", 0, 1, 0, "400000000000000000",
                      kInvalid + "publieke exponent van 71 bits is even"},
        // Past the size and the exponent, OpenSSL's own check: a modulus of
        // the right size that three divides, and an even one.
        NotaryKeyCase{"ModulusWithSmallFactor", 0, 3, 0, "10001",
                      kInvalid + "de controle van de publieke sleutel faalt", "invalid modulus"},
        NotaryKeyCase{"EvenModulus", 0, 1, -1, "10001",
                      kInvalid + "de controle van de publieke sleutel faalt", "invalid modulus"}),
    test::CaseName());


// The encrypted form: PKCS#8 with scrypt and AES-256-CBC, as openssl sees it,
// opened by our reader and by the openssl command with the passphrase only.
TEST_F(SmallKey, EncryptedPemUsesScryptAndOpensWithItsPassphraseOnly) {
  const std::string word = "zeer geheim";
  const SecretBytes passphrase(std::vector<std::uint8_t>(word.begin(), word.end()));
  const std::string pem = private_key_to_encrypted_pem(priv(), passphrase);
  EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  TempDir dir;
  test::write_file(dir / "k.pem", pem);
  const auto parsed = test::sh("openssl asn1parse -in k.pem", in_dir(dir.path()));
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  // scrypt's salt (16 bytes), N = 16384, r = 8, p = 1, then the cipher.
  // In order: scrypt with its 16-byte salt, N = 16384 (0x4000), r = 8 and
  // p = 1, then the cipher.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < parsed.out.size(); at = end + 1) {
    end = parsed.out.find('\n', at);
    if (end == std::string::npos) end = parsed.out.size();
    const std::string line = parsed.out.substr(at, end - at);
    lines.push_back(line.substr(line.find_last_of(':') + 1));
  }
  const auto scrypt = std::find(lines.begin(), lines.end(), "scrypt");
  ASSERT_GE(std::distance(scrypt, lines.end()), 9) << parsed.out;
  EXPECT_EQ(scrypt[2].size(), 32u) << "the salt";
  EXPECT_EQ(std::vector<std::string>(scrypt + 3, scrypt + 6), (std::vector<std::string>{"4000", "08", "01"}));
  EXPECT_EQ(scrypt[7], "aes-256-cbc");
  const auto opened = test::sh("openssl pkey -in k.pem -passin 'pass:zeer geheim' -pubout", in_dir(dir.path()));
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, public_key_to_pem(pub()));
  EXPECT_NE(test::sh("openssl pkey -in k.pem -passin pass:fout -noout", in_dir(dir.path())).status, 0);

  const auto answer = [](const std::string& text) {
    return [text](const std::string&) { return SecretBytes(std::vector<std::uint8_t>(text.begin(), text.end())); };
  };
  EXPECT_EQ(EVP_PKEY_eq(read_private_key(dir / "k.pem", answer(word)).get(), pub()), 1);
  EXPECT_EQ(error_of([&] { read_private_key(dir / "k.pem", answer("zeer geheim ")); }),
            "Het wachtwoord voor '" + (dir / "k.pem") + "' is onjuist");
  // What the question throws is the reader's error.
  EXPECT_EQ(error_of([&] {
              read_private_key(dir / "k.pem", [](const std::string&) -> SecretBytes { throw Error("geen terminal"); });
            }),
            "geen terminal");
  // No passphrase, or one too long for a PEM reader, makes no key.
  for (const std::size_t size : {std::size_t{0}, kMaxPassphrase + 1}) {
    EXPECT_EQ(error_of([&] { private_key_to_encrypted_pem(priv(), SecretBytes(size)); }),
              "Een wachtwoord heeft 1 tot 1023 bytes");
  }
}

}  // namespace
}  // namespace vorbix::crypto::key
