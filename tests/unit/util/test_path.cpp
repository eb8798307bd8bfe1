#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.hpp"
#include "util/path.hpp"

namespace vorbix::util {
namespace {

// Each component written as its text with a kind mark: "/" root, "." the
// leading current folder, ".." a parent, names as they are; "@b-e" gives
// the offsets.
std::string shown(const Component& c) {
  return std::string(c.text) + "@" + std::to_string(c.begin) + "-" + std::to_string(c.end);
}

struct SplitCase {
  const char* name;
  std::string path;
  std::vector<std::string> expected;
  std::vector<Kind> kinds;
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, ReadsComponentsWithTheirPlaceAndKind) {
  const auto& c = GetParam();
  std::vector<std::string> got;
  std::vector<Kind> kinds;
  for (const Component& part : components(c.path)) {
    got.push_back(shown(part));
    kinds.push_back(part.kind);
    // The text is the path's own bytes at the offsets (the root aside).
    if (part.kind != Kind::Root) {
      EXPECT_EQ(part.text, c.path.substr(part.begin, part.end - part.begin));
    }
  }
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(kinds, c.kinds);
  // The last component is the last of the list.
  const auto last = last_component(c.path);
  ASSERT_EQ(last.has_value(), !c.expected.empty());
  if (last) {
    EXPECT_EQ(shown(*last), c.expected.back());
  }
}

const std::string kLong(4096, 'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    testing::Values(
        SplitCase{"Empty", "", {}, {}},
        SplitCase{"Root", "/", {"/@0-1"}, {Kind::Root}},
        SplitCase{"DoubleRoot", "//", {"/@0-1"}, {Kind::Root}},
        SplitCase{"RootDot", "/.", {"/@0-1"}, {Kind::Root}},
        SplitCase{"RepeatedAndTrailingSeparators", "a//b/", {"a@0-1", "b@3-4"},
                  {Kind::Name, Kind::Name}},
        SplitCase{"Dot", ".", {".@0-1"}, {Kind::Current}},
        SplitCase{"DotDot", "..", {"..@0-2"}, {Kind::Parent}},
        SplitCase{"LeadingDot", "./a", {".@0-1", "a@2-3"}, {Kind::Current, Kind::Name}},
        SplitCase{"InnerDotsSkipped", "a/./b/.", {"a@0-1", "b@4-5"}, {Kind::Name, Kind::Name}},
        SplitCase{"DotDotIsKept", "a/..", {"a@0-1", "..@2-4"}, {Kind::Name, Kind::Parent}},
        SplitCase{"DotDotAfterRoot", "/../x", {"/@0-1", "..@1-3", "x@4-5"},
                  {Kind::Root, Kind::Parent, Kind::Name}},
        SplitCase{"DotPrefixedNames", ".a/..b/...", {".a@0-2", "..b@3-6", "...@7-10"},
                  {Kind::Name, Kind::Name, Kind::Name}},
        SplitCase{"BackslashIsAByteOfAName", "a\\b/c", {"a\\b@0-3", "c@4-5"},
                  {Kind::Name, Kind::Name}},
        SplitCase{"NotUtf8", "caf\xe9/\xff\xfe", {"caf\xe9@0-4", "\xff\xfe@5-7"},
                  {Kind::Name, Kind::Name}},
        SplitCase{"VeryLongName", "/" + kLong + "/", {"/@0-1", kLong + "@1-4097"},
                  {Kind::Root, Kind::Name}}),
    vorbix::test::CaseName());

TEST(SplitWithBackslashes, BackslashSeparatesLikeSlash) {
  std::vector<std::string> got;
  for (const Component& c : components("\\dir\\\\sub/.\\f", Separators::SlashAndBackslash)) {
    got.push_back(shown(c));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/@0-1", "dir@1-4", "sub@6-9", "f@12-13"}));
}

TEST(Reader, GivesNothingMoreOnceDone) {
  Reader reader("a/b");
  EXPECT_EQ(reader.next()->text, "a");
  EXPECT_EQ(reader.next()->text, "b");
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.next());
}

// Paths in messages: whole up to kShownWhole bytes; a longer one as its start
// and its end, cut between characters, around the number of bytes left out.
TEST(ShownPath, ALongPathShowsItsStartAndEnd) {
  std::string levels = "proj";
  for (int i = 0; i < 1000; ++i) levels += "/d";
  levels += "/a.txt";  // 2,010 bytes
  const std::string accents = std::string(159, 'x') + "\xC3\xA9" + std::string(300, 'y') +
                              "\xC3\xA9" + std::string(159, 'z');  // é across both cuts
  struct Case {
    const char* name;
    std::string path;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"short", "proj/caf\xe9.txt", "proj/caf\xEF\xBF\xBD.txt"},
      {"at the limit", std::string(kShownWhole, 'p'), std::string(kShownWhole, 'p')},
      {"levels", levels,
       levels.substr(0, 160) + "[… 1690 bytes …]" + levels.substr(levels.size() - 160)},
      {"characters kept whole", accents,
       std::string(159, 'x') + "[… 304 bytes …]" + std::string(159, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::shown(c.path), c.shown);
  }
}

}  // namespace
}  // namespace vorbix::util
