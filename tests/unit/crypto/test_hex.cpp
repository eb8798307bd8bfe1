#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::crypto::hex {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(HexEncode, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(encode({}), "");
  EXPECT_EQ(encode(bytes({0x00, 0x0f, 0xa0, 0xff, 0x12})), "000fa0ff12");
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::vector<std::uint8_t> expected;  // when error is empty
  std::string error;
};

class HexDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(HexDecode, DecodesOrFailsWithItsMessage) {
  const auto& c = GetParam();
  if (c.error.empty()) {
    EXPECT_EQ(decode(c.text), c.expected);
    return;
  }
  try {
    decode(c.text);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexDecode,
    testing::Values(
        DecodeCase{"Empty", "", {}, ""},
        DecodeCase{"Lower", "00ff7a", bytes({0x00, 0xff, 0x7a}), ""},
        DecodeCase{"Upper", "00FF7A", bytes({0x00, 0xff, 0x7a}), ""},
        DecodeCase{"Mixed", "aBcD", bytes({0xab, 0xcd}), ""},
        DecodeCase{"Odd", "abc", {}, "Odd number of digits"},
        DecodeCase{"OddCheckedFirst", "xyz", {}, "Odd number of digits"},
        DecodeCase{"InvalidInSecondDigit", "12g4", {}, "Invalid character 'g' at position 2"},
        DecodeCase{"InvalidFirst", "g0", {}, "Invalid character 'g' at position 0"},
        DecodeCase{"InvalidSecond", "0g", {}, "Invalid character 'g' at position 1"},
        DecodeCase{"LeadingSpace", " 0", {}, "Invalid character ' ' at position 0"},
        DecodeCase{"Prefix", "0x12", {}, "Invalid character 'x' at position 1"},
        DecodeCase{"NonAscii", "0\xc3\xa9" "0", {}, "Invalid character '\xc3\x83' at position 1"},
        // A NUL would cut the error text short where it is read as a C string.
        DecodeCase{"Nul", std::string("0\0", 2), {}, "Invalid character '\\0' at position 1"}),
    test::CaseName());

TEST(HexRoundTrip, EveryByteValue) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decode(encode(all)), all);
}

}  // namespace
}  // namespace vorbix::crypto::hex
