#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <string>
#include <system_error>

#include "crypto/key.hpp"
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
