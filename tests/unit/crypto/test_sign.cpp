/*
 * Checks sign_reader(), which pulls its input through a Reader callback and returns an RSA-PSS
 * signature over SHA-256. text_reader() plays the input, in reads as short as a case asks for, and
 * openssl_verifies() hands the result to the openssl command line tool, so the signature is judged
 * by other means than the call that made it. Apart from the small-key test, the tests share one
 * 2048-bit key pair, made before the first of them runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/key.hpp"
#include "crypto/sign.hpp"
#include "support/testutil.hpp"

namespace vorbix::crypto::sign {
namespace {

using Bytes = std::vector<std::uint8_t>;
using key::Pkey;
using test::TempDir;

using test::in_dir;

// A reader over a text that returns at most `step` bytes per read.
Reader text_reader(const std::string& text, std::size_t step = SIZE_MAX) {
  auto pos = std::make_shared<std::size_t>(0);
  // The text is captured by value, so a Reader made from a temporary stays valid; the position
  // sits behind a shared_ptr so that copies of the Reader advance together.
  return [text, step, pos](std::span<std::uint8_t> buf) {
    // Gives 0 once the text is used up. With a step of 7 and a buffer no smaller, 200000 bytes
    // take 28571 reads of 7 and one of 3.
    const std::size_t n = std::min({buf.size(), step, text.size() - *pos});
    std::copy_n(text.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

std::string message(std::size_t size) {
  std::string s(size, '\0');
  // The pattern repeats after 251 bytes, which does not divide 65536: the second 64 KiB starts 25
  // bytes into it, so a block repeated or left out changes the data.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + 7) % 251);
  return s;
}

class Pss : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtest runs this for Pss and again for PssStreams; the check keeps the second run from making
    // another pair.
    if (!pair_) pair_ = new std::pair<Pkey, Pkey>(key::generate_rsa(2048));
  }
  static EVP_PKEY* priv() { return pair_->first.get(); }

  // Runs `openssl dgst` verification of `signature` over `data` with the
  // given salt length; true when it says "Verified OK".
  static bool openssl_verifies(const std::string& data, const Bytes& signature,
                               const std::string& saltlen, EVP_PKEY* pub = nullptr) {
    TempDir dir;
    test::write_file(dir / "public.pem", key::public_key_to_pem(pub ? pub : pair_->second.get()));
    test::write_file(dir / "data", data);
    test::write_file(dir / "sig", std::string(signature.begin(), signature.end()));
    auto r = test::sh("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" +
                          saltlen + " -sigopt rsa_mgf1_md:sha256 -verify public.pem -signature sig data",
                      in_dir(dir.path()));
    return r.status == 0 && r.out == "Verified OK\n";
  }
  static std::pair<Pkey, Pkey>* pair_;
};
std::pair<Pkey, Pkey>* Pss::pair_ = nullptr;

struct SignCase {
  const char* name;
  std::size_t size;
  std::size_t step;
};

class PssStreams : public Pss, public testing::WithParamInterface<SignCase> {};

TEST_P(PssStreams, SignatureVerifiesWithOpensslAtSaltLength32) {
  const auto& c = GetParam();
  const std::string data = message(c.size);
  const Bytes sig = sign_reader(priv(), text_reader(data, c.step));
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_TRUE(openssl_verifies(data, sig, "32"));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PssStreams,
    testing::Values(SignCase{"Empty", 0, SIZE_MAX}, SignCase{"Short", 100, SIZE_MAX},
                    SignCase{"OneBlock", 65536, SIZE_MAX},
                    SignCase{"SeveralBlocks", 3 * 65536 + 17, SIZE_MAX},
                    SignCase{"ShortReads", 200000, 7}, SignCase{"OddReads", 100000, 65535}),
    test::CaseName());

TEST_F(Pss, SaltIsTheDigestLengthNotTheLargest) {
  const std::string data = "announcement";
  const Bytes sig = sign_reader(priv(), text_reader(data));
  EXPECT_TRUE(openssl_verifies(data, sig, "32"));
  // A 256-byte signature has room for a salt of 256 - 32 - 2 = 222 bytes, so "max" must not match
  // one of 32.
  EXPECT_FALSE(openssl_verifies(data, sig, "max"));
  EXPECT_FALSE(openssl_verifies(data + "!", sig, "32"));
}

TEST_F(Pss, SigningTwiceGivesDifferentSignatures) {
  const Bytes a = sign_reader(priv(), text_reader("x"));
  const Bytes b = sign_reader(priv(), text_reader("x"));
  // PSS draws a random salt for each signature, so equal input and key still differ in the result.
  EXPECT_NE(a, b);
}

TEST_F(Pss, AReadErrorEndsTheSignatureWithThatError) {
  int calls = 0;
  Reader failing = [&](std::span<std::uint8_t> buf) -> std::size_t {
    // Two reads succeed first, so the error strikes after input has been handed over.
    if (++calls == 3) throw std::system_error(EIO, std::generic_category());
    buf[0] = 'a';
    return 1;
  };
  try {
    sign_reader(priv(), failing);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
}

TEST_F(Pss, SmallKeyUsesTheLargestSaltItAllows) {
  // 512 bits leave room for a salt of 64 - 32 - 2 = 30 bytes.
  auto small = key::generate_rsa(512);
  const Bytes sig = sign_reader(small.first.get(), text_reader("x"));
  EXPECT_EQ(sig.size(), 64u);
  // The small public key is passed because the helper otherwise verifies with the shared pair.
  EXPECT_TRUE(openssl_verifies("x", sig, "30", small.second.get()));
}

}  // namespace
}  // namespace vorbix::crypto::sign
