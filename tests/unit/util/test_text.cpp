/*
 * Table-driven checks of the text helpers. is_white_space is asked about single code points, and
 * visible_controls and has_terminal_controls run over one shared table of byte strings, so the
 * yes-or-no answer is tested against the rewritten text.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace vorbix::util {
namespace {

// Every code point with the White_Space property, and the neighbours that
// lack it.
TEST(WhiteSpace, IsExactlyUnicodesSet) {
  // The run 0x2000 to 0x200A is sampled by its two ends and 0x2005.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                             0xA0,   0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                             0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Many of these sit one step outside a space: 0x08 and 0x0E around 0x09-0x0D, 0x1FFF and 0x200B
  // around 0x2000-0x200A.
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   'a',    0x84,
                             0x86,   0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B, 0x200D,
                             0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

// What a terminal would act on is shown as an escape; everything else,
// invalid UTF-8 past the C1 range included, stays as it is.
TEST(VisibleControls, EscapesWhatATerminalActsOn) {
  struct Case {
    const char* name;
    std::string in;
    std::string shown;
  };
  // Literals such as "\x9b" "2J" are split because a hex escape takes in every hex digit that
  // follows it. The NUL case passes its length, 7, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain text", "Het depot is compleet", "Het depot is compleet"},
      {"line end and tab kept", "a\tb\nc", "a\tb\nc"},
      {"escape sequence", "\x1b[2J\x1b]0;titel\x07", "\\x1b[2J\\x1b]0;titel\\x07"},
      {"carriage return, backspace, NUL", std::string("a\rb\bc\0d", 7), "a\\x0db\\x08c\\x00d"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"encoded C1 control", "a\xc2\x9b" "2J", "a\\u009b2J"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"a raw C1 byte", "a\x9b" "2J", "a\\x9b2J"},
      {"bidirectional override", "abc\xe2\x80\xaetxt.exe", "abc\\u202etxt.exe"},
      {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xac\xe2\x80\xad",
       "\\u202a\\u202c\\u202d"},
      {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"neighbours of the bidirectional ranges", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"NBSP and other letters", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"},
      {"invalid bytes past C1 kept", "\xff\xc0\xa0", "\xff\xc0\xa0"},
      {"a cut sequence: its C1 byte and the control", "\xe2\x80\x1b", "\xe2\\x80\\x1b"},
      {"overlong ESC is not decoded", "\xc0\x9b", "\xc0\\x9b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible_controls(c.in), c.shown) << c.name;
    // True is expected exactly when escaping changes the text.
    EXPECT_EQ(has_terminal_controls(c.in), c.in != c.shown) << c.name;
  }
}

}  // namespace
}  // namespace vorbix::util
