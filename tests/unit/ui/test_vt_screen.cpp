// The tests' terminal screen: what a person would see after the bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.hpp"
#include "support/vt_screen.hpp"

namespace vorbix::test {
namespace {

// Feeds byte strings to a small VtScreen and compares the rows it then holds with the expected
// text, without padding. Each table case starts on a fresh screen; a separate test checks which
// row last_line() picks.
struct ScreenCase {
  const char* name;
  std::vector<std::string> feeds;  // fed one after the other
  std::vector<std::string> rows;   // of a screen of 3 rows and 10 columns
};

class VtScreenPlays : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(VtScreenPlays, TheBytesOntoRowsAndColumns) {
  const ScreenCase& c = GetParam();
  VtScreen screen(3, 10);
  // The pieces go to one screen, so a character or escape sequence cut off in one must be
  // completed by the next.
  for (const auto& f : c.feeds) screen.feed(f);
  EXPECT_EQ(screen.rows(), c.rows);
}

// In down_and_sideways, one down and two right from column 1 (counted from 0) puts 'b' at column
// 3; the jump home then lets 'c' overwrite 'a'.
INSTANTIATE_TEST_SUITE_P(
    Cases, VtScreenPlays,
    ::testing::Values(
        ScreenCase{"lines", {"ab\r\ncd\r\n"}, {"ab", "cd", ""}},
        ScreenCase{"scrolls_at_the_bottom", {"1\r\n2\r\n3\r\n4"}, {"2", "3", "4"}},
        ScreenCase{"carriage_return_overwrites", {"abcdef\rxy"}, {"xycdef", "", ""}},
        ScreenCase{"erase_to_the_end", {"abcdef\r\x1b[K12"}, {"12", "", ""}},
        ScreenCase{"erase_from_the_column", {"abcdef\b\b\b\x1b[K"}, {"abc", "", ""}},
        ScreenCase{"up_and_to_a_column", {"abc\r\nstatus\r\x1b[K\x1b[A\x1b[4Gd"}, {"abcd", "", ""}},
        ScreenCase{"down_and_sideways", {"a\x1b[B\x1b[2Cb\x1b[3D\x1b[Hc"}, {"c", "   b", ""}},
        ScreenCase{"wraps_a_full_line", {"0123456789ab"}, {"0123456789", "ab", ""}},
        ScreenCase{"utf8_cut_between_feeds", {"\xc3", "\xbc" "x"}, {"\xc3\xbcx", "", ""}},
        ScreenCase{"sequence_cut_between_feeds", {"abc\x1b[", "2DX"}, {"aXc", "", ""}}),
    CaseName());

TEST(VtScreen, LastLineIsTheLowestThatIsNotBlank) {
  VtScreen screen(4, 10);
  screen.feed("one\r\ntwo\r\n");
  EXPECT_EQ(screen.last_line(), "two");
  // The cursor stands on the blank third row, so one step up reaches "two" and erases it.
  screen.feed("\x1b[A\r\x1b[K");
  EXPECT_EQ(screen.last_line(), "one");
}

}  // namespace
}  // namespace vorbix::test
