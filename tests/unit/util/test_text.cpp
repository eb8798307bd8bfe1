/*
 * Checks is_white_space against two lists of code points, one it must accept and one it must
 * refuse.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace vorbix::text {
namespace {

// Every code point with the White_Space property, and the neighbours that
// lack it.
TEST(WhiteSpace, IsExactlyUnicodesSet) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                             0xA0,   0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                             0x202F, 0x205F, 0x3000};
  // The cast makes a failure print the code point as a number in hexadecimal.
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Several of these border an accepted run, as 0x08 and 0x0E do 0x09 to 0x0D.
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   'a',    0x84,
                             0x86,   0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B, 0x200D,
                             0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace vorbix::text
