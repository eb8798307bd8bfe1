// The vault's box sealing and opening against libsodium's: every length
// where the wide stream changes its way (the 32 bytes of block 0, whole
// batches of 16 blocks, the rest), a box that does not hold, and the stream
// itself at counters that carry into their high word.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/secretbox.hpp"

namespace vorbix::crypto::secretbox {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, std::mt19937& random) {
  Bytes b(n);
  for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
  return b;
}

// The paths open_in_place can take on this CPU, restored afterwards.
class SecretboxPaths : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  void TearDown() override { detail::allow_wide_path(true); }
  static std::vector<bool> paths() {
    detail::allow_wide_path(true);
    if (detail::wide_path()) return {true, false};
    return {false};
  }
};

struct Sealed {
  Bytes plain, key, nonce, box;
};

Sealed seal(std::size_t length, std::mt19937& random) {
  Sealed s{random_bytes(length, random), random_bytes(kKeySize, random),
           random_bytes(kNonceSize, random), Bytes(length + kMacSize)};
  EXPECT_EQ(crypto_secretbox_easy(s.box.data(), s.plain.data(), length, s.nonce.data(),
                                  s.key.data()),
            0);
  return s;
}

bool open(Bytes& box, const Sealed& s) {
  return open_in_place(box, std::span<const std::uint8_t, kNonceSize>(s.nonce.data(), kNonceSize),
                       std::span<const std::uint8_t, kKeySize>(s.key.data(), kKeySize));
}

bool seal_here(Bytes& box, const Sealed& s) {
  return seal_in_place(box, std::span<const std::uint8_t, kNonceSize>(s.nonce.data(), kNonceSize),
                       std::span<const std::uint8_t, kKeySize>(s.key.data(), kKeySize));
}

// The plain lengths where the stream changes its way: within block 0's 32
// bytes and around it, and around whole batches of 16 blocks after it (block
// 0's 32 bytes come first, so a batch ends 32 bytes past a multiple of 1024).
std::vector<std::size_t> lengths() {
  const std::size_t batch = 16 * 64;
  std::vector<std::size_t> all = {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 97, 1000, 1u << 20};
  for (std::size_t whole : {batch, 2 * batch, 5 * batch}) {
    for (std::size_t delta : {0u, 1u, 31u, 32u, 33u, 64u, 65u}) {
      all.push_back(whole + delta);
      all.push_back(whole - 1 + delta);
    }
  }
  return all;
}

TEST_F(SecretboxPaths, SealsAsLibsodiumAtEveryLength) {
  std::mt19937 random(2611);
  for (const bool wide : paths()) {
    detail::allow_wide_path(wide);
    for (const std::size_t length : lengths()) {
      SCOPED_TRACE(testing::Message() << "wide " << wide << ", " << length << " plain bytes");
      const Sealed s = seal(length, random);
      // The plain bytes behind the authenticator's place, which holds
      // leftovers that must not leak into the box.
      Bytes box(kMacSize, 0xA5);
      box.insert(box.end(), s.plain.begin(), s.plain.end());
      ASSERT_TRUE(seal_here(box, s));
      EXPECT_TRUE(box == s.box);
    }
    Bytes short_box(kMacSize - 1, 7);
    const Sealed s = seal(0, random);
    EXPECT_FALSE(seal_here(short_box, s));
    EXPECT_TRUE(short_box == Bytes(kMacSize - 1, 7));
  }
}

TEST_F(SecretboxPaths, OpensWhatLibsodiumSealsAtEveryLength) {
  std::mt19937 random(2612);
  for (const bool wide : paths()) {
    detail::allow_wide_path(wide);
    for (const std::size_t length : lengths()) {
      SCOPED_TRACE(testing::Message() << "wide " << wide << ", " << length << " plain bytes");
      const Sealed s = seal(length, random);
      Bytes box = s.box;
      ASSERT_TRUE(open(box, s));
      EXPECT_TRUE(std::equal(s.plain.begin(), s.plain.end(), box.begin()));
    }
  }
}

TEST_F(SecretboxPaths, RefusesABoxThatDoesNotHold) {
  std::mt19937 random(2613);
  const Sealed s = seal(3000, random);
  struct Case {
    const char* what;
    std::size_t flip;  // the byte of the box flipped, or npos for none
    bool other_key;
    bool other_nonce;
  };
  const std::size_t none = static_cast<std::size_t>(-1);
  const Case cases[] = {
      {"authenticator", 3, false, false},
      {"first cipher byte", kMacSize, false, false},
      {"cipher byte in a batch", 1500, false, false},
      {"last cipher byte", 3000 + kMacSize - 1, false, false},
      {"other key", none, true, false},
      {"other nonce", none, false, true},
  };
  for (const bool wide : paths()) {
    detail::allow_wide_path(wide);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "wide " << wide << ", " << c.what);
      Sealed t = s;
      if (c.flip != none) t.box[c.flip] ^= 0x20;
      if (c.other_key) t.key[7] ^= 1;
      if (c.other_nonce) t.nonce[23] ^= 1;
      Bytes box = t.box;
      EXPECT_FALSE(open(box, t));
    }
    Bytes short_box(kMacSize - 1);
    EXPECT_FALSE(open(short_box, s));
  }
}

TEST_F(SecretboxPaths, WideStreamIsSalsa20AtAnyCounterInPlaceAndMovedForward) {
  if (!paths().front()) GTEST_SKIP() << "no AVX-512 on this CPU";
  std::mt19937 random(2614);
  const Bytes key = random_bytes(32, random);
  const Bytes nonce = random_bytes(8, random);
  for (const std::uint64_t block :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xFFFFFFF8}, std::uint64_t{0xFFFFFFFF},
        std::uint64_t{0x1234'5678'FFFF'FFF0}}) {
    for (const std::size_t length : {1u, 64u, 1023u, 1024u, 1025u, 3000u}) {
      for (const std::size_t shift : {0u, 16u}) {
        SCOPED_TRACE(testing::Message()
                     << "block " << block << ", " << length << " bytes, moved " << shift);
        const Bytes data = random_bytes(length, random);
        Bytes expected(length);
        crypto_stream_salsa20_xor_ic(expected.data(), data.data(), length, nonce.data(), block,
                                     key.data());
        Bytes buf(shift + length);
        std::memcpy(buf.data() + shift, data.data(), length);
        detail::salsa20_xor(buf.data(), buf.data() + shift, length, nonce.data(), block,
                            key.data());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));
      }
    }
  }
}

}  // namespace
}  // namespace vorbix::crypto::secretbox
