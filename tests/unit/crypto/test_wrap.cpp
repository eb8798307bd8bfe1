/*
 * Checks RSA-OAEP wrapping of short data such as a session key, both against itself and against
 * the openssl command line. The fixture's tests share two 2048-bit key pairs, and in each pair
 * `first` is the private key and `second` the public one. Round trips go through encrypt_data and
 * decrypt_data directly, while the interop tests pass PEM keys and raw bytes through files in a
 * temporary folder where openssl runs. Failures are compared by the text that error_of returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/wrap.hpp"
#include "crypto/key.hpp"
#include "support/testutil.hpp"

namespace vorbix::crypto::encrypt {
namespace {

using Bytes = std::vector<std::uint8_t>;
using key::Pkey;
using test::TempDir;

using test::in_dir;

// Both digests are named because openssl falls back to SHA-1 for OAEP when they are left out; the
// SHA-1 test below relies on that default.
const std::string kOaep =
    "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256";

// Fixed 32 bytes, 0xa0 up to 0xbf, so separate calls give equal values and a test can call it
// again for the expected result.
Bytes session_key() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

// Copies by iterator range, so zero bytes inside a key or ciphertext survive the trip through
// std::string.
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

using test::error_of;

class Oaep : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Generating RSA keys is slow, so the pairs are made once for the suite; tests must leave them
    // unchanged.
    if (!a_) {
      a_ = new std::pair<Pkey, Pkey>(key::generate_rsa(2048));
      b_ = new std::pair<Pkey, Pkey>(key::generate_rsa(2048));
    }
  }
  static std::pair<Pkey, Pkey>* a_;
  static std::pair<Pkey, Pkey>* b_;
};
std::pair<Pkey, Pkey>* Oaep::a_ = nullptr;
std::pair<Pkey, Pkey>* Oaep::b_ = nullptr;

TEST_F(Oaep, WrapsToTheModulusLengthRandomlyAndUnwrapsBack) {
  const Bytes k = session_key();
  const Bytes w1 = encrypt_data(a_->second.get(), k);
  const Bytes w2 = encrypt_data(a_->second.get(), k);
  EXPECT_EQ(w1.size(), 256u);
  // OAEP mixes in a fresh random seed, so equal input must give different ciphertexts.
  EXPECT_NE(w1, w2);
  EXPECT_EQ(decrypt_data(a_->first.get(), w1), k);
  EXPECT_EQ(decrypt_data(a_->first.get(), w2), k);
}

TEST_F(Oaep, WrapsWithThePrivateKeyToo) {
  const Bytes k = session_key();
  EXPECT_EQ(decrypt_data(a_->first.get(), encrypt_data(a_->first.get(), k)), k);
}

TEST_F(Oaep, EmptyInputRoundTrips) {
  EXPECT_EQ(decrypt_data(a_->first.get(), encrypt_data(a_->second.get(), {})), Bytes{});
}

TEST_F(Oaep, AnotherPairsKeyFailsWithOpensslsOaepError) {
  const Bytes w = encrypt_data(a_->second.get(), session_key());
  // Depending on the two moduli OpenSSL stops at the OAEP decoding or, when
  // the ciphertext is larger than the other modulus, before it.
  EXPECT_THAT(error_of([&] { decrypt_data(b_->first.get(), w); }),
              testing::AnyOf(testing::Eq("error:02000079:rsa routines::oaep decoding error"),
                             testing::StartsWith("error:02000084:rsa routines::data too large for modulus")));
}

TEST_F(Oaep, BytesThatAreNoCiphertextFail) {
  // The length is right for a 2048-bit key, and a leading 0x42 keeps the number below a modulus
  // whose top bit is set, so this reaches the padding check. The 10-byte input below has the wrong
  // length instead.
  Bytes junk(256, 0x42);
  EXPECT_NE(error_of([&] { decrypt_data(a_->first.get(), junk); }).find("error:"), std::string::npos);
  EXPECT_NE(error_of([&] { decrypt_data(a_->first.get(), Bytes(10, 1)); }).find("error:"),
            std::string::npos);
}

TEST_F(Oaep, DataTooLongForTheKeyFails) {
  // OAEP with SHA-256 leaves 256 - 2*32 - 2 = 190 bytes for data, so 300 cannot fit.
  EXPECT_NE(error_of([&] { encrypt_data(a_->second.get(), Bytes(300, 1)); }).find("error:"),
            std::string::npos);
}

TEST_F(Oaep, PublicKeyCannotDecrypt) {
  const Bytes w = encrypt_data(a_->second.get(), session_key());
  EXPECT_NE(error_of([&] { decrypt_data(a_->second.get(), w); }), "");
}

TEST_F(Oaep, OpensslUnwrapsOurs) {
  TempDir dir;
  test::write_file(dir / "private.pem", key::private_key_to_pem(a_->first.get()));
  test::write_file(dir / "wrapped", to_string(encrypt_data(a_->second.get(), session_key())));
  auto r = test::sh("openssl pkeyutl -decrypt -inkey private.pem -in wrapped -out plain " + kOaep,
                    in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(to_bytes(test::read_file(dir / "plain")), session_key());
}

TEST_F(Oaep, WeUnwrapOpensslsOurs) {
  TempDir dir;
  test::write_file(dir / "public.pem", key::public_key_to_pem(a_->second.get()));
  test::write_file(dir / "plain", to_string(session_key()));
  auto r = test::sh("openssl pkeyutl -encrypt -pubin -inkey public.pem -in plain -out wrapped " + kOaep,
                    in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes wrapped = to_bytes(test::read_file(dir / "wrapped"));
  EXPECT_EQ(wrapped.size(), 256u);
  EXPECT_EQ(decrypt_data(a_->first.get(), wrapped), session_key());
}

TEST_F(Oaep, Sha1OaepFromOpensslDoesNotUnwrap) {
  TempDir dir;
  test::write_file(dir / "public.pem", key::public_key_to_pem(a_->second.get()));
  test::write_file(dir / "plain", to_string(session_key()));
  auto r = test::sh("openssl pkeyutl -encrypt -pubin -inkey public.pem -in plain -out wrapped "
                    "-pkeyopt rsa_padding_mode:oaep",
                    in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  // The ciphertext was made under this same modulus, so it can't be too large for it; only the
  // decoding error is possible and the match can be exact.
  EXPECT_EQ(error_of([&] { decrypt_data(a_->first.get(), to_bytes(test::read_file(dir / "wrapped"))); }),
            "error:02000079:rsa routines::oaep decoding error");
}

TEST(OaepFullSize, A4096BitKeyWrapsTo512Bytes) {
  TempDir dir;
  auto r = test::sh("openssl genrsa -out k.pem 4096 2>/dev/null", in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  Pkey k = key::read_private_key(dir / "k.pem");
  const Bytes w = encrypt_data(k.get(), session_key());
  // 4096 / 8 = 512: the output follows the key's size, not the 32 bytes wrapped.
  EXPECT_EQ(w.size(), 512u);
  EXPECT_EQ(decrypt_data(k.get(), w), session_key());
}

}  // namespace
}  // namespace vorbix::crypto::encrypt
