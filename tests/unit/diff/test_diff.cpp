// The comparison engine and its reports, on small in-memory
// inventories and on the fixtures in tests/fixtures/diff.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "cmd/diff.hpp"
#include "cmd/dispatch.hpp"
#include "diff/side.hpp"
#include "inventory/record.hpp"
#include "ui/reporter.hpp"
#include "support/testutil.hpp"

namespace vorbix::cmd {
namespace {

using diff::compare;
using inventory::Stats;
using Paths = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lines reported as the program reports them: to standard output, which the
// tests capture.
ui::StdoutReporter console;

// VORBIX_FIXTURES has to be defined as a string by the build; without it this file does not
// compile.
const std::string kFixtures = std::string(VORBIX_FIXTURES) + "/diff";
// The MD5 of zero bytes, used where several empty files must share one checksum.
const std::string kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// A stand-alone 32-character checksum from one character. With '0' to '9' or 'a' to 'f' it is
// valid lowercase hex, while h('x') or h('k') has the right length but is no hex, so the matching
// cases use both forms a side can hold.
std::string h(char c) { return std::string(32, c); }

Stats rec(std::string folder, std::string file, std::uint64_t size, std::string hash) {
  return Stats{std::move(folder), std::move(file), size, std::move(hash)};
}

// Records of stripped paths: folder empty, the path as the file.
Stats at(std::string path, std::string hash, std::uint64_t size = 1) {
  // The default size of 1 feeds into the expected growth: two old records against one new one give
  // 1 - 2 = -1.
  return rec("", std::move(path), size, std::move(hash));
}

// Copies each path into a string of its own, so the list can be compared and sorted without
// touching the side.
std::vector<std::string> paths_of(const diff::Side& side) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < side.size(); ++i) out.emplace_back(side.path(i));
  return out;
}

// moved, removed and added carry no promised order: compare them sorted.
diff::DiffResult normalised(diff::DiffResult r) {
  // Unchanged and modified are left alone on purpose: their order follows the new list and is part
  // of what the tests check.
  std::sort(r.added.begin(), r.added.end());
  std::sort(r.removed.begin(), r.removed.end());
  std::sort(r.moved.begin(), r.moved.end());
  return r;
}

// --- path components ------------------------------------------------------

struct ComponentsCase {
  const char* name;
  const char* path;
  std::vector<std::string> expected;
};

class Components : public testing::TestWithParam<ComponentsCase> {};

// The parts are copied into strings before the comparison, so a failure prints both lists in full.
TEST_P(Components, SplitsAsThePartSays) {
  const auto& c = GetParam();
  std::vector<std::string> got;
  for (auto part : diff::components(c.path)) got.emplace_back(part);
  EXPECT_EQ(got, c.expected);
}

// Empty parts vanish and "." is dropped unless it opens the path, so "././/proj//./sub/" gives
// ".", "proj", "sub". A leading slash becomes a component "/" of its own, after which a "." no
// longer opens the path: "/./x" gives "/", "x". ".." is kept and never resolved, and a backslash
// is an ordinary character here.
INSTANTIATE_TEST_SUITE_P(
    Cases, Components,
    testing::Values(ComponentsCase{"Empty", "", {}},
                    ComponentsCase{"Names", "proj/sub/a.txt", {"proj", "sub", "a.txt"}},
                    ComponentsCase{"LeadingDot", "./proj/a", {".", "proj", "a"}},
                    ComponentsCase{"DotAlone", ".", {"."}},
                    ComponentsCase{"InnerDotsAndDoubledSlashes", "././/proj//./sub/", {".", "proj", "sub"}},
                    ComponentsCase{"Root", "/home//u/x", {"/", "home", "u", "x"}},
                    ComponentsCase{"DotAfterRootIsDropped", "/./x", {"/", "x"}},
                    ComponentsCase{"ParentDirs", "../x/..", {"..", "x", ".."}},
                    ComponentsCase{"HiddenName", ".hidden/x", {".hidden", "x"}},
                    ComponentsCase{"BackslashIsAName", "a\\b/c", {"a\\b", "c"}}),
    test::CaseName());

// Two paths are the same when their component lists are equal. "a//b" and "a/./b/" both give a, b.
// "./a" keeps its opening "." and so differs from "a", as "/a/b" differs from "a/b" by its root.
TEST(SamePath, ComparesComponentByComponent) {
  EXPECT_TRUE(diff::same_path("a/b", "a/b"));
  EXPECT_TRUE(diff::same_path("a//b", "a/./b/"));
  EXPECT_TRUE(diff::same_path("", ""));
  EXPECT_FALSE(diff::same_path("/a/b", "a/b"));
  EXPECT_FALSE(diff::same_path("./a", "a"));
  EXPECT_FALSE(diff::same_path("a/b", "a/b/c"));
  EXPECT_FALSE(diff::same_path("a/b", "a/c"));
}

// --- common prefix and its stripping -------------------------------------

struct PrefixCase {
  // The name becomes the suffix of the test's name through CaseName.
  const char* name;
  // Folder and file are given apart because the cut works on the folder: the same full path split
  // elsewhere can leave a different remainder.
  std::vector<Stats> records;
  // The prefix is written from its components joined by single slashes, not copied from the input:
  // "x//proj" yields "x/proj" and "././proj" yields "./proj". It is also the text of the printed
  // line.
  std::string prefix;
  // What is left of a deeper folder keeps its slash: with prefix "proj", folder "proj/sub" leaves
  // "/sub" and the path becomes "/sub/b.txt". A folder equal to the prefix leaves nothing, and the
  // path is the bare "a.txt" without a slash.
  std::vector<std::string> paths;  // after stripping
};

class StripPrefix : public testing::TestWithParam<PrefixCase> {};

// The prefix is asked for first and stripped second, so the pure query and the changing call must
// agree. After the cut, the paths are checked against the table and the hashes and sizes against
// the input.
TEST_P(StripPrefix, CutsOnComponentBoundaries) {
  const auto& c = GetParam();
  // The side takes its records by move, so it gets a copy; the case's own records are needed below
  // for the hashes and sizes.
  auto records = c.records;
  diff::Side side(std::move(records));
  EXPECT_EQ(diff::common_prefix(side), c.prefix);
  testing::internal::CaptureStdout();
  EXPECT_EQ(side.strip_common_prefix(console), c.prefix);
  const std::string out = testing::internal::GetCapturedStdout();
  // An empty prefix prints nothing at all, rather than a line with nothing after the colon.
  EXPECT_EQ(out, c.prefix.empty() ? "" : "   stripping common prefix: " + c.prefix + "\n");
  EXPECT_EQ(paths_of(side), c.paths);
  // Only the paths change.
  ASSERT_EQ(side.size(), c.records.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < side.size(); ++i) {
    // The record order must survive the cut, as index i is compared with the i-th input record.
    EXPECT_EQ(side.hash(i), c.records[i].hash);
    total += c.records[i].size;
  }
  EXPECT_EQ(side.total_size(), total);
}

// Whole components are compared, so "proj" and "project" have nothing in common. When the prefix
// runs past the folder, the file text stays complete: folder "proj" with files "sub/a" and "sub/b"
// has prefix "proj/sub", yet leaves "sub/a" and "sub/b". With only the root in common, "/a" and
// "/b" lose their slash and give "a/x" and "b/y". Backslashes in a folder are read as slashes,
// which is why "proj\\sub" shares "proj".
INSTANTIATE_TEST_SUITE_P(
    Cases, StripPrefix,
    testing::Values(
        PrefixCase{"NoRecords", {}, "", {}},
        PrefixCase{"PartExample",
                   {rec("proj", "a.txt", 1, h('a')), rec("proj/sub", "b.txt", 2, h('b'))},
                   "proj",
                   {"a.txt", "/sub/b.txt"}},
        PrefixCase{"WalkOfDotSlashProj",
                   {rec("./proj", "a.txt", 1, h('a')), rec("./proj/sub", "b.txt", 2, h('b'))},
                   "./proj",
                   {"a.txt", "/sub/b.txt"}},
        PrefixCase{"InputFolderDotJoinedWithDotSlash",
                   {rec("././proj", "a.txt", 1, h('a')), rec("././proj/sub", "b.txt", 2, h('b'))},
                   "./proj",
                   {"a.txt", "/sub/b.txt"}},
        PrefixCase{"DoubledSlashInFolder",
                   {rec("x//proj", "a.txt", 1, h('a')), rec("x//proj/sub", "b.txt", 2, h('b'))},
                   "x/proj",
                   {"a.txt", "/sub/b.txt"}},
        PrefixCase{"InnerDotInFolder",
                   {rec("x/./proj", "a.txt", 1, h('a')), rec("x/proj/sub", "b.txt", 2, h('b'))},
                   "x/proj",
                   {"a.txt", "/sub/b.txt"}},
        PrefixCase{"DotAfterThePrefix",
                   {rec("proj", "a.txt", 1, h('a')), rec("proj/./sub", "b.txt", 2, h('b')),
                    rec("proj/.", "c.txt", 3, h('c')), rec("proj/./", "d.txt", 4, h('d'))},
                   "proj",
                   {"a.txt", "/./sub/b.txt", "c.txt", "d.txt"}},
        PrefixCase{"FolderThatEqualsThePrefixBesideDeeperOnes",
                   {rec("a/b", "x", 1, h('a')), rec("a/b/c", "y", 2, h('b')),
                    rec("a/b\\c\\", "z", 3, h('c'))},
                   "a/b",
                   {"x", "/c/y", "/c/z"}},
        PrefixCase{"FileTextStartingWithASlash",
                   {rec("/p", "a", 1, h('a')), rec("/p", "/p/b", 2, h('b'))},
                   "/p",
                   {"a", "/p/b"}},
        PrefixCase{"TrailingSlashOfTheWalkedFolder",
                   {rec("proj/", "a.txt", 1, h('a')), rec("proj/sub", "b.txt", 2, h('b'))},
                   "proj",
                   {"a.txt", "/sub/b.txt"}},
        PrefixCase{"NameThatMerelyStartsLikeThePrefix",
                   {rec("proj", "a", 1, h('a')), rec("project", "b", 2, h('b'))},
                   "",
                   {"proj/a", "project/b"}},
        PrefixCase{"NothingInCommon",
                   {rec("a", "x", 1, h('a')), rec("b", "y", 2, h('b'))},
                   "",
                   {"a/x", "b/y"}},
        PrefixCase{"DepthZeroFpRecords",
                   {rec("", "a", 1, h('a')), rec("", "b", 2, h('b'))},
                   "",
                   {"a", "b"}},
        PrefixCase{"Absolute",
                   {rec("/home/u/proj", "a", 1, h('a')), rec("/home/u/proj/sub", "b", 2, h('b'))},
                   "/home/u/proj",
                   {"a", "/sub/b"}},
        PrefixCase{"OnlyTheRoot",
                   {rec("/a", "x", 1, h('a')), rec("/b", "y", 2, h('b'))},
                   "/",
                   {"a/x", "b/y"}},
        PrefixCase{"BackslashFolder",
                   {rec("proj", "a.txt", 1, h('a')), rec("proj\\sub", "b.txt", 2, h('b'))},
                   "proj",
                   {"a.txt", "/sub/b.txt"}},
        PrefixCase{"MultiByteNames",
                   {rec("pr\xC3\xB8j", "a", 1, h('a')), rec("pr\xC3\xB8j/s\xC3\xBC" "b", "b", 2, h('b'))},
                   "pr\xC3\xB8j",
                   {"a", "/s\xC3\xBC" "b/b"}},
        // The prefix is longer than the folder: strip what the folder holds.
        PrefixCase{"SingleRecord", {rec("proj/sub", "a.txt", 1, h('a'))}, "proj/sub/a.txt", {"a.txt"}},
        PrefixCase{"RecordsWithOnePath",
                   {rec("proj", "a.txt", 1, h('a')), rec("proj", "a.txt", 2, h('b'))},
                   "proj/a.txt",
                   {"a.txt", "a.txt"}},
        PrefixCase{"PrefixReachingIntoTheFileText",
                   {rec("proj", "sub/a", 1, h('a')), rec("proj", "sub/b", 2, h('b'))},
                   "proj/sub",
                   {"sub/a", "sub/b"}}),
    test::CaseName());

// --- growth ------------------------------------------------------------------

struct GrowthCase {
  const char* name;
  // Totals are unsigned 64-bit sums that may already have wrapped, so a new total smaller than the
  // old one can mean either shrinkage or a wrap.
  std::uint64_t old_total;
  std::uint64_t new_total;
  // The difference modulo 2^64, read as a signed number. From the largest value to 4 is 5 steps
  // forward, so growth is 5, and from 0 to the largest value reads as -1.
  std::int64_t expected;
};

class Growth : public testing::TestWithParam<GrowthCase> {};

// The function is checked alone here, on totals alone; SizesSumWithWrapAround below checks it
// through a full comparison.
TEST_P(Growth, IsNewMinusOldWithWrapAround) {
  const auto& c = GetParam();
  EXPECT_EQ(diff::growth(c.old_total, c.new_total), c.expected);
}

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// The last row is the edge of the signed range: a difference of 2^63 has no positive signed value
// and comes out as the smallest one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Growth,
    testing::Values(GrowthCase{"Zero", 0, 0, 0}, GrowthCase{"Positive", 100, 110, 10},
                    GrowthCase{"Negative", 200, 80, -120},
                    GrowthCase{"NewSumWrapped", kMax, 4, 5},
                    GrowthCase{"Huge", 0, kMax, -1},
                    GrowthCase{"Minimum", 0, std::uint64_t{1} << 63,
                               std::numeric_limits<std::int64_t>::min()}),
    test::CaseName());

TEST(Growth, SizesSumWithWrapAround) {
  // The old side's sum wraps to 1; the new side holds 3 bytes.
  auto r = compare({at("a", h('a'), kMax), at("b", h('b'), 2)}, {at("c", h('c'), 3)}, console);
  // The old sum is (2^64 - 1) + 2 = 1 after the wrap, so growth is 3 - 1 = 2, which is also the
  // true difference taken modulo 2^64.
  EXPECT_EQ(r.growth, 2);
}

// --- matching ----------------------------------------------------------------

struct MatchCase {
  const char* name;
  // Several old records may share a path. The last one takes the place and the earlier ones drop
  // out of the matching without being listed as removed, though their sizes still count: sizes 10
  // and 20 against a new 20 give growth -10.
  std::vector<Stats> old_records;
  // The order matters: unchanged and modified follow it, and among new records with one checksum
  // the earliest is paired first, so "old" moves to "e1" while "e2" and "e3" are added.
  std::vector<Stats> new_records;
  diff::DiffResult expected;  // moved, removed and added compared sorted
};

class Matching : public testing::TestWithParam<MatchCase> {};

// Each case also demands silence: the comparison prints a line only for an unexpected match, which
// none of these rows contains.
TEST_P(Matching, SortsEveryFileIntoOneGroup) {
  const auto& c = GetParam();
  testing::internal::CaptureStdout();
  // The case is const and the comparison takes over its arguments, so copies are passed.
  const diff::DiffResult got = compare(c.old_records, c.new_records, console);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(normalised(got), normalised(c.expected));
}

// Builds a result in the order of its fields. Four of the parameters have the same type, so
// swapping two of them compiles and would quietly expect the wrong groups.
diff::DiffResult expect(Paths unchanged, Paths added, Pairs moved, Paths removed, Paths modified,
                  std::int64_t growth) {
  return diff::DiffResult{std::move(unchanged), std::move(added), std::move(moved),
                    std::move(removed),   std::move(modified), growth};
}

// Paths are matched first: same path and same checksum is unchanged, same path and another
// checksum is modified, whatever the sizes. Old and new records left over are then paired by
// checksum as moved, and what still remains is removed or added. An old record serves once, so a
// second new record with path "a" finds it used and is added. Sizes enter only into growth, as in
// SizesAreNotCompared: 11 - 10 = 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Matching,
    testing::Values(
        MatchCase{"BothEmpty", {}, {}, expect({}, {}, {}, {}, {}, 0)},
        MatchCase{"ItselfAllUnchanged",
                  {at("a", h('a'), 5), at("/sub/b", h('b'), 7), at("c", h('c'), 9)},
                  {at("a", h('a'), 5), at("/sub/b", h('b'), 7), at("c", h('c'), 9)},
                  expect({"a", "/sub/b", "c"}, {}, {}, {}, {}, 0)},
        MatchCase{"UnchangedAndModifiedFollowTheNewOrder",
                  {at("a", h('a')), at("b", h('b')), at("c", h('c')), at("d", h('d'))},
                  {at("d", h('d')), at("c", h('1')), at("b", h('b')), at("a", h('2'))},
                  expect({"d", "b"}, {}, {}, {}, {"c", "a"}, 0)},
        MatchCase{"Moved",
                  {at("a", h('a'), 10), at("old/x", h('x'), 4)},
                  {at("a", h('a'), 10), at("new/y", h('x'), 4)},
                  expect({"a"}, {}, {{"old/x", "new/y"}}, {}, {}, 0)},
        MatchCase{"ModifiedInPlaceCountsItsSizeChange",
                  {at("a", h('a'), 10)},
                  {at("a", h('b'), 25)},
                  expect({}, {}, {}, {}, {"a"}, 15)},
        MatchCase{"SizesAreNotCompared",
                  {at("a", h('a'), 10)},
                  {at("a", h('a'), 11)},
                  expect({"a"}, {}, {}, {}, {}, 1)},
        MatchCase{"UnrelatedRemovedAndAdded",
                  {at("gone", h('g'), 3)},
                  {at("fresh", h('f'), 8)},
                  expect({}, {"fresh"}, {}, {"gone"}, {}, 5)},
        MatchCase{"MovedAndChangedIsRemovedAndAdded",
                  {at("a", h('a'))},
                  {at("b", h('b'))},
                  expect({}, {"b"}, {}, {"a"}, {}, 0)},
        MatchCase{"NegativeGrowth",
                  {at("a", h('a'), 200)},
                  {at("a", h('b'), 80)},
                  expect({}, {}, {}, {}, {"a"}, -120)},
        MatchCase{"SeveralNewEmptyFilesAreAllAdded",
                  {at("x", h('x'), 4)},
                  {at("x", h('x'), 4), at("e1", kEmptyMd5, 0), at("e2", kEmptyMd5, 0),
                   at("e3", kEmptyMd5, 0)},
                  expect({"x"}, {"e1", "e2", "e3"}, {}, {}, {}, 0)},
        MatchCase{"OneMovedThePairingTakesOneOfSeveralNewWithItsChecksum",
                  {at("old", kEmptyMd5, 0)},
                  {at("e1", kEmptyMd5, 0), at("e2", kEmptyMd5, 0), at("e3", kEmptyMd5, 0)},
                  expect({}, {"e2", "e3"}, {{"old", "e1"}}, {}, {}, 0)},
        MatchCase{"TwoOldWithOneChecksumOneNew",
                  {at("o1", h('s')), at("o2", h('s'))},
                  {at("n", h('s'))},
                  expect({}, {}, {{"o1", "n"}}, {"o2"}, {}, -1)},
        MatchCase{"TwoOldWithOnePathTheLaterWins",
                  {at("a", h('1'), 10), at("a", h('2'), 20)},
                  {at("a", h('2'), 20)},
                  expect({"a"}, {}, {}, {}, {}, -10)},
        MatchCase{"TwoNewWithOnePathTheSecondIsLeftOver",
                  {at("a", h('1'))},
                  {at("a", h('1')), at("a", h('2'))},
                  expect({"a"}, {"a"}, {}, {}, {}, 1)},
        MatchCase{"SingleRecordSides",
                  {at("a.txt", h('a'), 7)},
                  {at("a.txt", h('a'), 7)},
                  expect({"a.txt"}, {}, {}, {}, {}, 0)},
        MatchCase{"OldEmpty",
                  {},
                  {at("a", h('a'), 3), at("b", h('b'), 4)},
                  expect({}, {"a", "b"}, {}, {}, {}, 7)},
        MatchCase{"NewEmpty",
                  {at("a", h('a'), 3), at("b", h('b'), 4)},
                  {},
                  expect({}, {}, {}, {"a", "b"}, {}, -7)},
        MatchCase{"ChecksumsComparedAsExactText",
                  {at("a", h('a'))},
                  {at("a", std::string(32, 'A'))},
                  expect({}, {}, {}, {}, {"a"}, 0)}),
    test::CaseName());

TEST(Matching, UnexpectedMatchRecordsNothing) {
  // The same file spelled differently: no path match by text, a checksum
  // match, equal as paths.
  testing::internal::CaptureStdout();
  // "x/./a" and "x/a" differ as text, so the path step misses them and the checksum step pairs
  // them. Being the same path by components, the pair is no move; it is reported and left out of
  // every list.
  const diff::DiffResult got =
      compare({at("x/./a", h('a'), 3), at("keep", h('k'))}, {at("x/a", h('a'), 3), at("keep", h('k'))},
              console);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "   unexpected match: x/./a with x/a\n");
  EXPECT_EQ(got, expect({"keep"}, {}, {}, {}, {}, 0));
  // Counts are derived from the lists, so each side shows 1 although two records went in.
  EXPECT_EQ(got.old_count(), 1u);
  EXPECT_EQ(got.new_count(), 1u);
}

// Each of the 5 checksums belongs to 2 old and 10 new files and no path is shared. All 10 old
// files therefore find a partner, which leaves 50 - 10 = 40 new files to be added.
TEST(Matching, EveryNewRecordLandsInOneList) {
  // 50 new files share 5 checksums; 10 old leftovers have those checksums.
  std::vector<Stats> old_records, new_records;
  for (int i = 0; i < 10; ++i) {
    old_records.push_back(at("old" + std::to_string(i), h(static_cast<char>('0' + i % 5))));
  }
  for (int i = 0; i < 50; ++i) {
    new_records.push_back(at("new" + std::to_string(i), h(static_cast<char>('0' + i % 5))));
  }
  const diff::DiffResult r = compare(old_records, new_records, console);
  EXPECT_EQ(r.moved.size(), 10u);
  EXPECT_EQ(r.added.size(), 40u);
  EXPECT_TRUE(r.removed.empty());
  EXPECT_EQ(r.new_count(), 50u);
  EXPECT_EQ(r.old_count(), 10u);
  // Collects each new path from the two lists that can hold it here; sorting then brings a path
  // listed twice side by side.
  std::vector<std::string> seen = r.added;
  for (const auto& [from, to] : r.moved) {
    seen.push_back(to);
    // The number after the three letters "old" or "new" gives the checksum by its remainder modulo
    // 5, so equal remainders mean that the pair really shares its content.
    EXPECT_EQ(std::stoi(from.substr(3)) % 5, std::stoi(to.substr(3)) % 5) << from << " " << to;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 50u);
}

// The new checksums are shifted by one, so the letters are spread unevenly. Old has four each of a
// and b, new has four each of b and c, and the rest occur three times. That makes 19 moves, with
// one "a" removed and one "c" added.
TEST(Matching, MovedPairsShareTheirChecksum) {
  std::vector<Stats> old_records, new_records;
  for (int i = 0; i < 20; ++i) {
    old_records.push_back(at("o" + std::to_string(i), h(static_cast<char>('a' + i % 6))));
    new_records.push_back(at("n" + std::to_string(i), h(static_cast<char>('a' + (i + 1) % 6))));
  }
  const diff::DiffResult r = compare(old_records, new_records, console);
  // The checksums are worked out again from the names, as the result carries paths only.
  std::map<std::string, char> old_hash, new_hash;
  for (int i = 0; i < 20; ++i) {
    old_hash["o" + std::to_string(i)] = static_cast<char>('a' + i % 6);
    new_hash["n" + std::to_string(i)] = static_cast<char>('a' + (i + 1) % 6);
  }
  for (const auto& [from, to] : r.moved) EXPECT_EQ(old_hash.at(from), new_hash.at(to));
  // No path is shared between the sides, so an old file is either moved or removed, and a new one
  // either moved or added.
  EXPECT_EQ(r.moved.size() + r.removed.size(), 20u);
  EXPECT_EQ(r.moved.size() + r.added.size(), 20u);
}

// The side's own path writer is held against inventory::get_path on the awkward joins: trailing
// slashes, backslashes, an absolute file, an empty folder or file, and multi-byte names.
TEST(Side, WritesPathsExactlyAsGetPath) {
  const std::vector<Stats> cases{
      rec("proj", "a.txt", 0, ""),      rec("proj/", "a.txt", 0, ""),
      rec("proj\\", "a.txt", 0, ""),    rec("proj\\sub\\x", "a", 0, ""),
      rec("", "a.txt", 0, ""),          rec("", "sub/a.txt", 0, ""),
      rec("proj", "/abs/a", 0, ""),     rec("proj", "", 0, ""),
      rec("/", "a", 0, ""),             rec("a//b", "c\\d", 0, ""),
      rec("pr\xC3\xB8j", "\xE2\x82\xAC", 0, "")};
  for (const Stats& r : cases) {
    // The length must be exact, since the writer gets a bare pointer. The '?' filler makes a
    // length that is too large visible: bytes left unwritten stay in the string and the comparison
    // fails.
    std::string path(diff::path_length(r.folder, r.file), '?');
    diff::write_path(r.folder, r.file, path.data());
    EXPECT_EQ(path, inventory::get_path(r)) << r.folder << " | " << r.file;
  }
}

TEST(Side, ManyRecordsSpanSeveralBlocks) {
  std::vector<Stats> records;
  for (int i = 0; i < 5000; ++i) {
    // Folder, hash and size each vary with i on their own cycle, so a record read from the wrong
    // place differs in at least one of them.
    records.push_back(rec("proj/dir" + std::to_string(i % 37), "file" + std::to_string(i) + ".dat",
                          static_cast<std::uint64_t>(i), h(static_cast<char>('a' + i % 6))));
  }
  // The records are moved into the side on the next line, so the reference has to be copied first.
  const auto copy = records;
  const diff::Side side(std::move(records));
  ASSERT_EQ(side.size(), copy.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    EXPECT_EQ(side.path(i), inventory::get_path(copy[i]));
    EXPECT_EQ(side.hash(i), copy[i].hash);
    total += copy[i].size;
  }
  EXPECT_EQ(side.total_size(), total);
  // A single text longer than a block.
  const diff::Side big({rec("", std::string(100000, 'x'), 1, h('b'))});
  EXPECT_EQ(big.path(0).size(), 100000u);
  EXPECT_EQ(big.hash(0), h('b'));
}

TEST(Side, TextsBeyondTheSmallBlocks) {
  // Some 8 MiB of texts: past the point where a side's texts go into huge
  // page blocks, with records longer than such a block in between.
  diff::Side side;
  std::vector<std::string> folders, hashes;
  // Two of the 150000 records, i = 7 and i = 100007, get a folder of 3 MiB of one letter, 'h' and
  // 'l'. The others get one of 97 short folders.
  const auto folder_of = [](std::size_t i) {
    return i % 100000 == 7 ? std::string(3 * 1024 * 1024, static_cast<char>('a' + i % 26))
                           : fmt::format("proj/d{}", i % 97);
  };
  // Folder, file and hash live for one round of the loop, while the side is read back after it, so
  // the side must have its own copy of each text.
  for (std::size_t i = 0; i < 150000; ++i) {
    const std::string folder = folder_of(i);
    const std::string file = fmt::format("file{}.dat", i);
    // The multiplication gives a different value for each i within 64 bits. Padded to 32 digits,
    // it is a checksum that a side packs.
    const std::string hash = fmt::format("{:032x}", i * 2654435761u);
    side.add(inventory::RecordView{folder, file, i, hash});
  }
  ASSERT_EQ(side.size(), 150000u);
  // The expected texts are computed again instead of being kept in a second list. ASSERT stops at
  // the first mismatch, which avoids thousands of repeated failures.
  for (std::size_t i = 0; i < side.size(); ++i) {
    ASSERT_EQ(side.path(i), folder_of(i) + fmt::format("/file{}.dat", i)) << i;
    ASSERT_EQ(side.hash(i), fmt::format("{:032x}", i * 2654435761u)) << i;
  }
}

TEST(Side, CompareOnALargerTreeMatchesAByHandReference) {
  // 3000 old files; the new list modifies every 7th, moves every 11th (same
  // content, new name), drops every 13th and adds 50 files.
  std::vector<Stats> old_records, new_records;
  // The expected result is filled in the same loop that makes the records, so it rests on the
  // rules of the loop and not on the code under test.
  diff::DiffResult want;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "/d" + std::to_string(i % 20) + "/f" + std::to_string(i);
    // The checksum ranges do not overlap: old files use 0 to 2999, modified ones 100000 and up,
    // added ones 900000 and up. An overlap would let the checksum step pair files that are meant
    // to be unrelated.
    const std::string hash = fmt::format("{:032x}", i);
    old_records.push_back(at(name, hash, 10));
    // The order of the tests decides numbers with two divisors: 143 = 11 * 13 is dropped and not
    // moved, 77 = 7 * 11 is moved and not modified, and 0 is dropped.
    if (i % 13 == 0) {
      want.removed.push_back(name);
    } else if (i % 11 == 0) {
      new_records.push_back(at(name + ".moved", hash, 10));
      want.moved.emplace_back(name, name + ".moved");
    } else if (i % 7 == 0) {
      new_records.push_back(at(name, fmt::format("{:032x}", i + 100000), 12));
      want.modified.push_back(name);
    } else {
      new_records.push_back(at(name, hash, 10));
      want.unchanged.push_back(name);
    }
  }
  for (int k = 0; k < 50; ++k) {
    new_records.push_back(at("/new/n" + std::to_string(k), fmt::format("{:032x}", 900000 + k), 1));
    want.added.push_back("/new/n" + std::to_string(k));
  }
  // Growth is summed from the records, so the 2 extra bytes of each modified file, the dropped
  // files and the added ones are counted without a formula of their own.
  std::int64_t old_total = 0, new_total = 0;
  for (const auto& r : old_records) old_total += static_cast<std::int64_t>(r.size);
  for (const auto& r : new_records) new_total += static_cast<std::int64_t>(r.size);
  want.growth = new_total - old_total;
  // Moved, removed and added are sorted on both sides; unchanged and modified must already agree
  // in order.
  EXPECT_EQ(normalised(compare(old_records, new_records, console)), normalised(want));
}

TEST(Side, PacksPathsHashesAndTheSizeSum) {
  // The three records cover a folder with a backslash, an empty folder, and an absolute file that
  // replaces its folder. The hashes are a packed one, a short text and an empty one.
  std::vector<Stats> records{rec("proj\\sub", "a", 3, h('a')), rec("", "b", 4, "short"),
                             rec("x/", "/abs", 5, "")};
  const diff::Side side(std::move(records));
  // The side takes over the vector, so the caller's is left empty and must not be used as a
  // reference afterwards.
  EXPECT_TRUE(records.empty());
  ASSERT_EQ(side.size(), 3u);
  EXPECT_EQ(side.path(0), "proj/sub/a");
  EXPECT_EQ(side.hash(0), h('a'));
  EXPECT_EQ(side.path(1), "b");
  EXPECT_EQ(side.hash(1), "short");
  EXPECT_EQ(side.path(2), "/abs");
  EXPECT_EQ(side.hash(2), "");
  // 3 + 4 + 5: records with unusual paths or hashes count in full.
  EXPECT_EQ(side.total_size(), 12u);
}

// --- checksums as a side holds them -------------------------------------------

// A side holds 32 lowercase hex digits as their 16 bytes and any other text as
// it is; either way checksums match exactly when their texts are equal, and
// read back as they were written.
struct ChecksumCase {
  // Each case is tried both on the stored hash and through two comparisons, one per matching step.
  const char* name;
  std::string old_hash, new_hash;
  // True exactly when the two texts are equal; it picks the expected group in both comparisons.
  bool same;
};

class Checksums : public testing::TestWithParam<ChecksumCase> {};

TEST_P(Checksums, MatchAsExactTexts) {
  const auto& c = GetParam();
  // Two records with one checksum, so the first is read back while a second one lies behind it in
  // the side.
  const diff::Side old_side({at("a", c.old_hash), at("x", c.old_hash)});
  const diff::Side new_side({at("a", c.new_hash)});
  EXPECT_EQ(old_side.hash(0), c.old_hash);
  EXPECT_EQ(new_side.hash(0), c.new_hash);
  // In place: unchanged or modified; under another path: moved or not.
  const diff::DiffResult in_place = compare({at("a", c.old_hash)}, {at("a", c.new_hash)}, console);
  // Under one path the checksum decides between unchanged and modified. Both records have size 1,
  // so growth stays 0.
  EXPECT_EQ(in_place, c.same ? expect({"a"}, {}, {}, {}, {}, 0) : expect({}, {}, {}, {}, {"a"}, 0));
  const diff::DiffResult elsewhere = compare({at("x", c.old_hash)}, {at("y", c.new_hash)}, console);
  // Under different paths an equal checksum makes a move, and a different one leaves a removed and
  // an added file.
  EXPECT_EQ(elsewhere, c.same ? expect({}, {}, {{"x", "y"}}, {}, {}, 0)
                              : expect({}, {"y"}, {}, {"x"}, {}, 0));
}

// Each hex digit occurs twice, so a mistake in the value or the place of a digit shows up in the
// packed bytes.
const std::string kDigits = "0123456789abcdef0123456789abcdef";
// The 16 bytes that kDigits packs into, as a text of its own.
const std::string kDigitBytes = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8) +
                                std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);

// The row RawBytesOfPackedDigits holds the 16 bytes that the other text packs into. The two must
// not match, so a comparison of stored bytes alone is not enough: whether the checksum is packed
// has to count as well. ZeroBytesAgainstZeroDigits asks the same of bytes that are all zero. Rows
// of 31 and 33 digits, or with a "g", stay plain texts and match only their equals.
INSTANTIATE_TEST_SUITE_P(
    Cases, Checksums,
    testing::Values(ChecksumCase{"HexDigits", kDigits, kDigits, true},
                    ChecksumCase{"LastDigitDiffers", kDigits, kDigits.substr(0, 31) + "e", false},
                    ChecksumCase{"FirstDigitDiffers", kDigits, "1" + kDigits.substr(1), false},
                    ChecksumCase{"UppercaseIsAnotherText", h('a'), h('A'), false},
                    ChecksumCase{"UppercaseOnBothSides", h('A'), h('A'), true},
                    ChecksumCase{"RawBytesOfPackedDigits", kDigitBytes, kDigits, false},
                    ChecksumCase{"ZeroBytesAgainstZeroDigits", std::string(16, '\0'), h('0'), false},
                    ChecksumCase{"ThirtyOneDigits", kDigits.substr(1), kDigits.substr(1), true},
                    ChecksumCase{"ThirtyThreeDigitsAgainstThirtyTwo", kDigits + "0", kDigits, false},
                    ChecksumCase{"NotAHexLetter", "g" + kDigits.substr(1), "g" + kDigits.substr(1), true},
                    ChecksumCase{"NotAHexLetterAgainstDigits", "g" + kDigits.substr(1), kDigits, false},
                    ChecksumCase{"Empty", "", "", true},
                    ChecksumCase{"EmptyAgainstDigits", "", h('0'), false},
                    ChecksumCase{"Short", "abc", "abc", true}),
    test::CaseName());

// Both functions follow one contract: exactly 32 lowercase hex digits give true and 16 bytes, the
// first digit of each pair being the high half, and any other length gives false.
TEST(Checksums, PackIntoTheBytesTheDigitsSpell) {
  for (const auto pack : {diff::pack_hex, diff::pack_hex_words}) {
    char out[16];
    ASSERT_TRUE(pack(kDigits, out));
    EXPECT_EQ(std::string(out, 16), kDigitBytes);
    ASSERT_TRUE(pack("fedcba9876543210ffffffff00000000", out));
    // The length is passed because the bytes end in zeros; without it the string would stop at the
    // first of them and hold 12 bytes.
    EXPECT_EQ(std::string(out, 16), std::string("\xfe\xdc\xba\x98\x76\x54\x32\x10\xff\xff\xff\xff\0\0\0\0", 16));
    EXPECT_FALSE(pack(kDigits.substr(1), out));
    EXPECT_FALSE(pack(kDigits + "0", out));
  }
}

TEST(Checksums, PackedExactlyWhenEveryByteIsALowercaseHexDigit) {
  // Every byte value in every place of a 32-digit checksum.
  for (int c = 0; c < 256; ++c) {
    // Written out by hand as the reference: 16 of the 256 byte values are digits, and 'A' to 'F'
    // are not among them.
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // Each place is tried, since code that handles several digits at a time can be right in one
    // position and wrong in another.
    for (std::size_t place = 0; place < 32; ++place) {
      std::string text = kDigits;
      text[place] = static_cast<char>(c);
      const diff::Side side({at("a", text)});
      ASSERT_EQ(side.hash_key(0).packed, digit) << "byte " << c << " at " << place;
      // A checksum that is not packed must read back unchanged as well, including zero bytes and
      // bytes above 127.
      ASSERT_EQ(side.hash(0), text) << "byte " << c << " at " << place;
      // Both ways of packing agree, bytes included.
      char fast[16], words[16];
      ASSERT_EQ(diff::pack_hex(text, fast), digit) << "byte " << c << " at " << place;
      ASSERT_EQ(diff::pack_hex_words(text, words), digit) << "byte " << c << " at " << place;
      if (digit) {
        // The buffers are compared only after success. They start uninitialised, and nothing is
        // assumed about their contents when packing is refused.
        ASSERT_EQ(std::string(fast, 16), std::string(words, 16)) << "byte " << c << " at " << place;
      }
    }
  }
}

// --- the result's path lists ---------------------------------------------------

TEST(PathList, UnchangedPathsOutliveTheSides) {
  // These names are kept apart from the records, so they remain a reference after the sides and
  // their memory are gone.
  std::vector<std::string> names;
  diff::DiffResult r;
  {
    std::vector<Stats> old_records, new_records;
    for (int i = 0; i < 200; ++i) {
      // The text is longer than common string implementations hold inside the object, so its
      // characters lie in allocated memory, where a dangling path would show.
      names.push_back(fmt::format("a-folder-name-longer-than-a-short-string/file-{}.dat", i));
      old_records.push_back(at(names.back(), fmt::format("{:032x}", i)));
      new_records.push_back(at(names.back(), fmt::format("{:032x}", i)));
    }
    // The records are moved in and the sides built from them end with the call, so from here on
    // only the result can keep the unchanged paths alive.
    r = compare(std::move(old_records), std::move(new_records), console);
  }
  // Memory the sides gave back is handed out again.
  std::vector<std::string> churn(2000, std::string(60, 'z'));
  // The copy is taken first and the original is then reset, so the paths have to survive through
  // the copy alone.
  const diff::DiffResult copy = r;
  r = diff::DiffResult{};
  ASSERT_EQ(copy.unchanged.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(copy.unchanged[i], names[i]);
  EXPECT_EQ(copy, expect(names, {}, {}, {}, {}, 0));
}

TEST(PathList, CopiedTextsStayWithEveryCopy) {
  diff::PathList a;
  // The 40 characters make the text too long for the usual storage inside a string object.
  a.push_back(std::string(40, 'p'));
  const diff::PathList b = a;
  // Adding to one list after the copy must not reach the other, and emptying it must not take the
  // shared texts away: b keeps its single entry.
  a.push_back(std::string(40, 'q'));
  a = diff::PathList{};
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], std::string(40, 'p'));

  // Equality goes by the texts, their order and their number, not by how the list was filled.
  EXPECT_EQ((diff::PathList{"x", "y"}), diff::PathList(std::vector<std::string>{"x", "y"}));
  EXPECT_NE((diff::PathList{"x", "y"}), (diff::PathList{"y", "x"}));
  EXPECT_NE((diff::PathList{"x"}), (diff::PathList{"x", "x"}));
  EXPECT_TRUE(diff::PathList{}.empty());
}

// --- matching on large sides -----------------------------------------------------

// The matching rules read plainly, one ordered map per step, for sides large
// enough for the comparison to split its work over two threads.
diff::DiffResult plain_compare(const std::vector<Stats>& old_records, const std::vector<Stats>& new_records) {
  // The reference for the large test: a path step, a checksum step, then the leftovers. Clear
  // containers take the place of speed, and the lists come out in the order the comparison
  // promises to large sides.
  diff::DiffResult r;
  std::map<std::string, std::size_t> old_by_path;  // a later record takes the place
  // Assigning through the index overwrites an earlier entry, which is how the last of several old
  // records with one path wins.
  for (std::size_t i = 0; i < old_records.size(); ++i) old_by_path[old_records[i].file] = i;
  std::vector<bool> waiting(old_records.size(), false);
  // Only the winners wait for a match. An earlier record with the same path never waits, so it is
  // not reported as removed or paired by checksum.
  for (const auto& [path, i] : old_by_path) waiting[i] = true;
  std::vector<std::size_t> unmatched;
  std::uint64_t old_total = 0, new_total = 0;
  for (const auto& o : old_records) old_total += o.size;
  for (std::size_t j = 0; j < new_records.size(); ++j) {
    const Stats& n = new_records[j];
    new_total += n.size;
    const auto found = old_by_path.find(n.file);
    // A second new record with the same path finds its old partner no longer waiting and goes on
    // to the checksum step.
    if (found != old_by_path.end() && waiting[found->second]) {
      waiting[found->second] = false;
      if (old_records[found->second].hash == n.hash) {
        r.unchanged.push_back(n.file);
      } else {
        r.modified.push_back(n.file);
      }
    } else {
      unmatched.push_back(j);
    }
  }
  std::map<std::string, std::vector<std::size_t>> by_hash;  // in new-list order
  // Indices are added in rising order, so the front of each list is the earliest new record with
  // that checksum.
  for (const auto j : unmatched) by_hash[new_records[j].hash].push_back(j);
  std::vector<bool> taken(new_records.size(), false);
  // Old leftovers choose in the order of the old list; with too few new partners, the later ones
  // are removed.
  for (std::size_t i = 0; i < old_records.size(); ++i) {
    if (!waiting[i]) continue;
    // Looking up an unknown checksum creates an empty list, which the next test treats as no
    // partner.
    auto& chain = by_hash[old_records[i].hash];
    if (chain.empty()) {
      r.removed.push_back(old_records[i].file);
      continue;
    }
    const std::size_t j = chain.front();
    chain.erase(chain.begin());
    // The new record is marked before the paths are compared, so a pair that is the same path in
    // two spellings ends up in no list, neither moved nor added.
    taken[j] = true;
    if (!diff::same_path(old_records[i].file, new_records[j].file)) {
      r.moved.emplace_back(old_records[i].file, new_records[j].file);
    }
  }
  // Walking the unmatched indices, not the checksum map, keeps the added files in the order of the
  // new list.
  for (const auto j : unmatched) {
    if (!taken[j]) r.added.push_back(new_records[j].file);
  }
  r.growth = diff::growth(old_total, new_total);
  return r;
}

TEST(Matching, LargeSidesAgreeWithThePlainRules) {
  // 40,000 old records, some sharing a path with an earlier one, a few with
  // checksums that are not packed; the new list keeps, modifies, moves,
  // drops and repeats them, adds files (a quarter of them empty) and is
  // shuffled. The lists come out in a fixed order, so they are compared as
  // they are.
  std::mt19937_64 rng(20250101);
  // Kind 0 gives 32 lowercase digits, kind 1 the same in uppercase and kind 2 only the first 20,
  // so the last two yield checksums that are held as plain text. The generator has a fixed seed,
  // which keeps the data the same from run to run.
  const auto checksum = [&](int kind) {
    const std::string digits = fmt::format("{:016x}{:016x}", rng(), rng());
    if (kind == 0) return digits;
    std::string upper = digits;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return kind == 1 ? upper : digits.substr(0, 20);
  };
  std::vector<Stats> old_records, new_records;
  for (int i = 0; i < 40000; ++i) {
    // Where i % 97 is 5, the path of record i / 2 is used again: record 102 repeats the path of
    // record 51. The first such i is 5, so the earlier record exists.
    const std::string path = i % 97 == 5 ? old_records[static_cast<std::size_t>(i / 2)].file
                                         : fmt::format("d{}/s{}/f{}.c", rng() % 40, rng() % 7, i);
    // Multiples of 53 get an uppercase checksum, and other multiples of 59 a short one.
    old_records.push_back(at(path, checksum(i % 53 == 0 ? 1 : i % 59 == 0 ? 2 : 0), rng() % 5000));
  }
  for (const Stats& o : old_records) {
    // The roll from 0 to 99 splits the old files: 4 in 100 modified, 4 moved, 3 dropped and 89
    // kept. A roll of 99 keeps the file and adds a second record with the same path.
    const auto roll = rng() % 100;
    if (roll < 4) {
      // A changed file grows by 7 bytes as well, so growth is not zero by construction.
      new_records.push_back(at(o.file, checksum(0), o.size + 7));
    } else if (roll < 8) {
      new_records.push_back(at("moved/" + o.file, o.hash, o.size));
    } else if (roll < 11) {
      continue;
    } else {
      new_records.push_back(o);
      if (roll == 99) new_records.push_back(at(o.file, checksum(0), 1));
    }
  }
  for (int k = 0; k < 3000; ++k) {
    // Every fourth file is empty, 750 of the 3000, and they share one checksum, which makes one
    // long list of candidates.
    new_records.push_back(k % 4 == 0 ? at(fmt::format("new/e{}", k), kEmptyMd5, 0)
                                     : at(fmt::format("new/n{}", k), checksum(0), rng() % 5000));
  }
  // One old empty file against hundreds of new ones: the partner must be the first in the shuffled
  // order, so a wrong choice shows in both moved and added.
  old_records.push_back(at("gone-empty", kEmptyMd5, 0));
  std::shuffle(new_records.begin(), new_records.end(), rng);

  const diff::DiffResult want = plain_compare(old_records, new_records);
  // These checks are on the reference, so the test cannot pass on data that hardly touches a
  // group. About 89 in 100 of 40000 is some 35600 unchanged, well above the bound.
  ASSERT_GT(want.unchanged.size(), 30000u);
  ASSERT_GT(want.moved.size(), 1000u);
  ASSERT_GT(want.added.size(), 2000u);
  testing::internal::CaptureStdout();
  const diff::DiffResult got = compare(old_records, new_records, console);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The lists are compared one by one, so a failure names the group that went wrong.
  EXPECT_EQ(got.unchanged, want.unchanged);
  EXPECT_EQ(got.modified, want.modified);
  EXPECT_EQ(got.moved, want.moved);
  EXPECT_EQ(got.removed, want.removed);
  EXPECT_EQ(got.added, want.added);
  EXPECT_EQ(got.growth, want.growth);
}

// --- reports -----------------------------------------------------------------

diff::DiffResult counts(std::size_t unchanged, std::size_t added, std::size_t moved, std::size_t removed,
                  std::size_t modified, std::int64_t growth) {
  // The reports use only the lengths of the lists, so the entries are filler names. Growth is set
  // directly and need not agree with them.
  diff::DiffResult r;
  for (std::size_t i = 0; i < unchanged; ++i) r.unchanged.push_back("u" + std::to_string(i));
  for (std::size_t i = 0; i < added; ++i) r.added.push_back("a" + std::to_string(i));
  for (std::size_t i = 0; i < moved; ++i)
    r.moved.emplace_back("f" + std::to_string(i), "t" + std::to_string(i));
  for (std::size_t i = 0; i < removed; ++i) r.removed.push_back("r" + std::to_string(i));
  for (std::size_t i = 0; i < modified; ++i) r.modified.push_back("m" + std::to_string(i));
  r.growth = growth;
  return r;
}

// A result with its expected text report and its expected JSON summary, both compared to the last
// character.
struct ReportCase {
  const char* name;
  diff::DiffResult result;
  const char* text;
  const char* summary;
};

class Reports : public testing::TestWithParam<ReportCase> {};

// The text is checked twice, from the function and through the stream operator, so the two cannot
// drift apart.
TEST_P(Reports, TextAndSummary) {
  const auto& c = GetParam();
  EXPECT_EQ(diff::report_text(c.result), c.text);
  std::ostringstream sink;
  sink << c.result;
  EXPECT_EQ(sink.str(), c.text);
  // The library's default object keeps its keys sorted, which fixes the order in the expected
  // text; dump(2) indents by two spaces.
  EXPECT_EQ(diff::to_json_summary(c.result).dump(2), c.summary);
}

// Percentages are shares of the old count, which is unchanged + moved + removed + modified; the
// new count has added in place of removed. For PartExample the old count is 2 + 0 + 1 + 1 = 4, so
// 2 unchanged files are 50.00%. Added files are measured against the old count too, so 3 added to
// 1 old file give 300.00%. With no old files the shares are written as 0.00% instead of dividing
// by zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reports,
    testing::Values(
        ReportCase{"PartExample", counts(2, 1, 0, 1, 1, 10),
                   "Ongewijzigde bestanden: 2 (50.00%)\n"
                   "Toegevoegd: 1 (25.00%)\n"
                   "Verplaatst: 0 (0.00%)\n"
                   "Verwijderd: 1 (25.00%)\n"
                   "Gewijzigd: 1 (25.00%)\n"
                   "Aantal oude bestanden: 4\n"
                   "Aantal nieuwe bestanden: 4\n"
                   "Groei: 10 bytes\n",
                   "{\n  \"added\": 1,\n  \"growth\": 10,\n  \"modified\": 1,\n  \"moved\": 0,\n"
                   "  \"new_count\": 4,\n  \"old_count\": 4,\n  \"removed\": 1,\n  \"unmodified\": 2\n}"},
        ReportCase{"Empty", counts(0, 0, 0, 0, 0, 0),
                   "Ongewijzigde bestanden: 0 (0.00%)\n"
                   "Toegevoegd: 0 (0.00%)\n"
                   "Verplaatst: 0 (0.00%)\n"
                   "Verwijderd: 0 (0.00%)\n"
                   "Gewijzigd: 0 (0.00%)\n"
                   "Aantal oude bestanden: 0\n"
                   "Aantal nieuwe bestanden: 0\n"
                   "Groei: 0 bytes\n",
                   "{\n  \"added\": 0,\n  \"growth\": 0,\n  \"modified\": 0,\n  \"moved\": 0,\n"
                   "  \"new_count\": 0,\n  \"old_count\": 0,\n  \"removed\": 0,\n  \"unmodified\": 0\n}"},
        ReportCase{"OnlyAddedWithNoOldFiles", counts(0, 3, 0, 0, 0, 30),
                   "Ongewijzigde bestanden: 0 (0.00%)\n"
                   "Toegevoegd: 3 (0.00%)\n"
                   "Verplaatst: 0 (0.00%)\n"
                   "Verwijderd: 0 (0.00%)\n"
                   "Gewijzigd: 0 (0.00%)\n"
                   "Aantal oude bestanden: 0\n"
                   "Aantal nieuwe bestanden: 3\n"
                   "Groei: 30 bytes\n",
                   "{\n  \"added\": 3,\n  \"growth\": 30,\n  \"modified\": 0,\n  \"moved\": 0,\n"
                   "  \"new_count\": 3,\n  \"old_count\": 0,\n  \"removed\": 0,\n  \"unmodified\": 0\n}"},
        ReportCase{"Itself", counts(3, 0, 0, 0, 0, 0),
                   "Ongewijzigde bestanden: 3 (100.00%)\n"
                   "Toegevoegd: 0 (0.00%)\n"
                   "Verplaatst: 0 (0.00%)\n"
                   "Verwijderd: 0 (0.00%)\n"
                   "Gewijzigd: 0 (0.00%)\n"
                   "Aantal oude bestanden: 3\n"
                   "Aantal nieuwe bestanden: 3\n"
                   "Groei: 0 bytes\n",
                   "{\n  \"added\": 0,\n  \"growth\": 0,\n  \"modified\": 0,\n  \"moved\": 0,\n"
                   "  \"new_count\": 3,\n  \"old_count\": 3,\n  \"removed\": 0,\n  \"unmodified\": 3\n}"},
        ReportCase{"AddedAboveHundredPercent", counts(1, 3, 0, 0, 0, 12),
                   "Ongewijzigde bestanden: 1 (100.00%)\n"
                   "Toegevoegd: 3 (300.00%)\n"
                   "Verplaatst: 0 (0.00%)\n"
                   "Verwijderd: 0 (0.00%)\n"
                   "Gewijzigd: 0 (0.00%)\n"
                   "Aantal oude bestanden: 1\n"
                   "Aantal nieuwe bestanden: 4\n"
                   "Groei: 12 bytes\n",
                   "{\n  \"added\": 3,\n  \"growth\": 12,\n  \"modified\": 0,\n  \"moved\": 0,\n"
                   "  \"new_count\": 4,\n  \"old_count\": 1,\n  \"removed\": 0,\n  \"unmodified\": 1\n}"},
        ReportCase{"ThirdsAndNegativeGrowth", counts(1, 0, 1, 1, 0, -120),
                   "Ongewijzigde bestanden: 1 (33.33%)\n"
                   "Toegevoegd: 0 (0.00%)\n"
                   "Verplaatst: 1 (33.33%)\n"
                   "Verwijderd: 1 (33.33%)\n"
                   "Gewijzigd: 0 (0.00%)\n"
                   "Aantal oude bestanden: 3\n"
                   "Aantal nieuwe bestanden: 2\n"
                   "Groei: -120 bytes\n",
                   "{\n  \"added\": 0,\n  \"growth\": -120,\n  \"modified\": 0,\n  \"moved\": 1,\n"
                   "  \"new_count\": 2,\n  \"old_count\": 3,\n  \"removed\": 1,\n  \"unmodified\": 1\n}"},
        ReportCase{"TwoThirdsRoundsUp", counts(2, 0, 0, 0, 1, 0),
                   "Ongewijzigde bestanden: 2 (66.67%)\n"
                   "Toegevoegd: 0 (0.00%)\n"
                   "Verplaatst: 0 (0.00%)\n"
                   "Verwijderd: 0 (0.00%)\n"
                   "Gewijzigd: 1 (33.33%)\n"
                   "Aantal oude bestanden: 3\n"
                   "Aantal nieuwe bestanden: 3\n"
                   "Groei: 0 bytes\n",
                   "{\n  \"added\": 0,\n  \"growth\": 0,\n  \"modified\": 1,\n  \"moved\": 0,\n"
                   "  \"new_count\": 3,\n  \"old_count\": 3,\n  \"removed\": 0,\n  \"unmodified\": 2\n}"}),
    test::CaseName());

TEST(ToJson, EmptyResultHasFourEmptyArraysAndThreeZeros) {
  // Empty groups appear as empty arrays rather than being left out, so a reader can rely on the
  // keys.
  EXPECT_EQ(diff::to_json(diff::DiffResult{}).dump(2),
            "{\n"
            "  \"added\": [],\n"
            "  \"growth\": 0,\n"
            "  \"modified\": [],\n"
            "  \"moved\": [],\n"
            "  \"new_count\": 0,\n"
            "  \"old_count\": 0,\n"
            "  \"removed\": []\n"
            "}");
}

TEST(ToJson, ListsEveryGroupButTheUnchanged) {
  diff::DiffResult r;
  // This file is missing from the JSON lists but still counts: new is 1 + 2 + 1 + 1 = 5 and old is
  // 1 + 1 + 1 + 1 = 4.
  r.unchanged = {"same.txt"};
  r.added = {"/sub/new.txt", "b"};
  r.moved = {{"/sub/d.txt", "moved.txt"}};
  r.removed = {"gone"};
  r.modified = {"b.txt"};
  r.growth = -370;
  EXPECT_EQ(diff::to_json(r).dump(2),
            "{\n"
            "  \"added\": [\n"
            "    \"/sub/new.txt\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"growth\": -370,\n"
            "  \"modified\": [\n"
            "    \"b.txt\"\n"
            "  ],\n"
            "  \"moved\": [\n"
            "    [\n"
            "      \"/sub/d.txt\",\n"
            "      \"moved.txt\"\n"
            "    ]\n"
            "  ],\n"
            "  \"new_count\": 5,\n"
            "  \"old_count\": 4,\n"
            "  \"removed\": [\n"
            "    \"gone\"\n"
            "  ]\n"
            "}");
  // The name itself is searched for, so the unchanged file may not turn up under any other key
  // either.
  EXPECT_EQ(diff::to_json(r).dump().find("same.txt"), std::string::npos);
}

TEST(ToJson, EscapesQuoteBackslashAndControlCharactersOnly) {
  diff::DiffResult r;
  r.removed = {"we\"ird\\name.txt", "tab\there", "caf\xC3\xA9"};
  EXPECT_EQ(diff::to_json(r)["removed"].dump(),
            "[\"we\\\"ird\\\\name.txt\",\"tab\\there\",\"caf\xC3\xA9\"]");
}

// --- reading one side --------------------------------------------------------

TEST(ReadSide, WalkBelowAnAbsoluteInputFolder) {
  // The files are named through "./proj" below an absolute folder. The first line prints the
  // joined path as it was given, while the prefix comes from components, where the inner "." is
  // dropped.
  test::TempDir dir;
  test::write_file(dir / "proj/a.txt", "hello\n");
  test::write_file(dir / "proj/sub/b.txt", "world\n");
  testing::internal::CaptureStdout();
  auto walked = diff::read_side(dir.path(), "./proj", console);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Reading fingerprint from dir: " + dir.path() + "/./proj\n" +
                     "   stripping common prefix: " + dir.path() + "/proj\n");
  auto paths = paths_of(walked);
  // The order of a walk is not promised, so the paths are sorted; '/' comes before 'a'.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/sub/b.txt", "a.txt"}));
}

TEST(ReadSide, FixtureFpFileIsStripped) {
  testing::internal::CaptureStdout();
  auto records = diff::read_side(kFixtures, "new.fp", console);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Reading fingerprint from fingerprint file: " + kFixtures +
                     "/new.fp\n   stripping common prefix: proj\n");
  // Unlike a walk, a fingerprint file has an order of its own, and the side must keep it, so
  // nothing is sorted here.
  EXPECT_EQ(paths_of(records), (std::vector<std::string>{"a.txt", "b.txt", "/sub/c.txt",
                                                          "moved.txt", "/sub/new.txt"}));
}

TEST(ReadSide, AbsoluteFingerprintTextReplacesTheInputFolder) {
  testing::internal::CaptureStdout();
  // The input folder does not exist, so the read can only succeed if the absolute path is used
  // alone.
  auto records = diff::read_side("/nonexistent-input-folder", kFixtures + "/old.csv", console);
  // The capture has to be ended even when the text does not matter, because the next one cannot
  // start while it is open.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(records.size(), 5u);
}

TEST(ReadSide, MissingFileFailsWithTheSystemsError) {
  testing::internal::CaptureStdout();
  // The line about reading is printed before the file is opened, so it appears although the read
  // fails.
  EXPECT_THROW(diff::read_side(kFixtures, "no-such.csv", console), std::system_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Reading fingerprint from CSV file: " + kFixtures + "/no-such.csv\n");
}

// A CSV side's edge cases: what is reported, the paths after the cut, the
// checksums as read and the size sum.
struct CsvSideCase {
  const char* name;
  // The file's full text, header included where there is one, so a case can also leave out the
  // header or the last newline.
  std::string csv;
  std::string lines;  // after the "Reading fingerprint" line
  // Each entry is the path, a space and the hash; an empty hash leaves the space at the end, as in
  // "y/b ".
  std::vector<std::string> paths_and_hashes;
};

class CsvSide : public testing::TestWithParam<CsvSideCase> {};

// The whole route through a real file: the CSV is written, read as a side with its prefix
// stripped, and read back record by record.
TEST_P(CsvSide, ReadsCutsAndKeeps) {
  const auto& c = GetParam();
  test::TempDir dir;
  test::write_file(dir / "side.csv", c.csv);
  testing::internal::CaptureStdout();
  const diff::Side side = diff::read_side(dir.path(), "side.csv", console);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Reading fingerprint from CSV file: " + dir.path() + "/side.csv\n" + c.lines);
  std::vector<std::string> got;
  for (std::size_t i = 0; i < side.size(); ++i) got.push_back(fmt::format("{} {}", side.path(i), side.hash(i)));
  EXPECT_EQ(got, c.paths_and_hashes);
}

// An empty file and a lone header both give an empty side without an error or a prefix line. A
// last record without a newline still counts. Two records with the path p/a have that whole path
// as their prefix; only the folder is cut, so both stay as "a", each with its own hash.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvSide,
    testing::Values(
        CsvSideCase{"EmptyFile", "", "", {}},
        CsvSideCase{"HeaderOnly", "folder,file,size,hash\n", "", {}},
        CsvSideCase{"LastRecordWithoutNewline",
                    "folder,file,size,hash\np,a,1," + h('a') + "\np/s,b,2," + h('b'),
                    "   stripping common prefix: p\n",
                    {"a " + h('a'), "/s/b " + h('b')}},
        CsvSideCase{"PathThatIsThePrefix",
                    "folder,file,size,hash\np/s,a.txt,1," + h('a') + "\n",
                    "   stripping common prefix: p/s/a.txt\n",
                    {"a.txt " + h('a')}},
        CsvSideCase{"DuplicatePathsAreBothKept",
                    "folder,file,size,hash\np,a,1," + h('a') + "\np,a,2,ABC\n",
                    "   stripping common prefix: p/a\n",
                    {"a " + h('a'), "a ABC"}},
        CsvSideCase{"NoPrefixAndOddChecksums",
                    "folder,file,size,hash\nx,a,1," + h('A') + "\ny,b,2,\n",
                    "",
                    {"x/a " + h('A'), "y/b "}}),
    test::CaseName());

TEST(ReadSide, ZipArchiveMatchesTheWalkOfItsTree) {
  test::TempDir dir;
  test::write_file(dir / "proj/a.txt", "alpha\n");
  test::write_file(dir / "proj/sub/b.txt", std::string(5000, 'b'));
  test::write_file(dir / "proj/empty", "");
  // The archive is made by Python's zipfile, so the reader is tested on a file that this program
  // did not write. Running in the folder makes the entry names start with "proj/", as the walk's
  // paths do after its prefix is cut.
  const auto zipped = test::sh(
      "python3 -c \"import zipfile; z = zipfile.ZipFile('proj.zip', 'w', zipfile.ZIP_DEFLATED); "
      "[z.write(p) for p in ('proj/a.txt', 'proj/sub/b.txt', 'proj/empty')]; z.close()\"",
      test::in_dir(dir.path()));
  // Stops here if python3 is absent or fails, showing its error text, instead of failing later on
  // a missing archive.
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  testing::internal::CaptureStdout();
  diff::Side from_zip = diff::read_side(dir.path(), "proj.zip", console);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Reading fingerprint from ZIP archive: " + dir.path() + "/proj.zip\n"
            "   stripping common prefix: proj\n");
  testing::internal::CaptureStdout();
  diff::Side walked = diff::read_side(dir.path(), "proj", console);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(from_zip.size(), 3u);
  // The archive is the new side, so the unchanged files come out in the order they were zipped,
  // which is the order expected below.
  const diff::DiffResult r = diff::compare(std::move(walked), std::move(from_zip), console);
  EXPECT_EQ(normalised(r), expect({"a.txt", "/sub/b.txt", "empty"}, {}, {}, {}, {}, 0));
}

// Both sides: a new side in a regular file is read while the old one is, yet
// the lines, the sides and the first error are those of reading the old side
// and then the new one.
TEST(ReadSides, SameAsOneSideAfterTheOther) {
  test::TempDir dir;
  std::string big = "folder,file,size,hash\n";
  // 20000 records keep the read going for a while, which gives reading both sides at once a chance
  // to go wrong.
  for (int i = 0; i < 20000; ++i) big += fmt::format("big/d{},f{}.c,{},{}\n", i % 31, i, i, h('b'));
  test::write_file(dir / "big.csv", big);
  // The size "many" is no number, so reading this file fails after its header.
  test::write_file(dir / "bad.csv", "folder,file,size,hash\nproj,a.txt,many,aa\n");
  test::write_file(dir / "proj/a.txt", "hello\n");
  test::write_file(dir / "pipe.csv", "");
  std::filesystem::remove(dir / "pipe.csv");
  // mkfifo refuses a path that exists, so the name must be free by now. The write and removal
  // above leave it so.
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
  const auto zipped = test::sh(
      "python3 -c \"import zipfile; z = zipfile.ZipFile('proj.zip', 'w'); z.write('proj/a.txt'); z.close()\"",
      test::in_dir(dir.path()));
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  const std::string old_csv = kFixtures + "/old.csv";
  struct Case {
    const char* name;
    // Both are full paths, as the input folder is passed empty in the calls below.
    std::string old_fp, new_fp;
  };
  const std::vector<Case> cases = {
      {"TwoCsvFiles", old_csv, dir / "big.csv"},
      {"TheSameFileTwice", dir / "big.csv", dir / "big.csv"},
      {"OldFails", dir / "bad.csv", dir / "big.csv"},
      {"OldIsMissing", dir / "missing.csv", dir / "big.csv"},
      {"NewFails", dir / "big.csv", dir / "bad.csv"},
      {"NewIsMissing", old_csv, dir / "missing.csv"},
      {"FolderAndCsv", dir / "proj", old_csv},
      {"FpAndCsv", kFixtures + "/new.fp", dir / "big.csv"},
      {"CsvAndFp", old_csv, kFixtures + "/new.fp"},
      {"CsvAndZip", old_csv, dir / "proj.zip"},
      {"FolderAndFailingCsv", dir / "proj", dir / "bad.csv"},
      {"MissingFolderAndCsv", dir / "no-such-folder/", dir / "big.csv"},
      {"CsvAndFolder", dir / "big.csv", dir / "proj"},
  };
  // What a side gives: its lines, then its paths and hashes, or its error.
  const auto outcome = [](const auto& read) {
    // Turns a read into one text, so success and failure are compared in the same way: lines, then
    // records and size sums, or lines and then the error.
    testing::internal::CaptureStdout();
    std::string got;
    try {
      const auto sides = read();
      got = testing::internal::GetCapturedStdout();
      // The order of the pair matters: old first, then new, so swapped sides would show.
      for (const diff::Side* side : {&sides.first, &sides.second}) {
        got += "--\n";
        for (std::size_t i = 0; i < side->size(); ++i) {
          got += fmt::format("{} {}\n", side->path(i), side->hash(i));
        }
        got += fmt::format("total {}\n", side->total_size());
      }
    } catch (const std::exception& e) {
      // If the read throws, the capture is still open, so it is ended here. The lines printed
      // before the error are part of the comparison.
      got = testing::internal::GetCapturedStdout() + "error: " + e.what() + "\n";
    }
    return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines from a side read in the background must not come out early, and when the old side
    // fails its error must win, whatever happened to the new side.
    const std::string together = outcome([&] { return diff::read_sides("", c.old_fp, c.new_fp, console); });
    const std::string one_by_one = outcome([&] {
      // The old side is read in a statement of its own, because the order in which function
      // arguments are evaluated is not fixed; inside make_pair the new side might be read first.
      diff::Side old_side = diff::read_side("", c.old_fp, console);
      return std::make_pair(std::move(old_side), diff::read_side("", c.new_fp, console));
    });
    EXPECT_EQ(together, one_by_one);
    // Guards against both texts being equal merely because neither holds anything.
    EXPECT_THAT(together, testing::StartsWith("Reading fingerprint from "));
  }

  // A named pipe is read by one reader only, after the other side.
  std::thread writer([&] { test::write_file(dir / "pipe.csv", "folder,file,size,hash\np,a,1,x\n"); });
  // Opening a pipe for writing waits until a reader opens it, so the writer needs its own thread.
  // Its bytes can be taken only once: a second reader would find them gone or wait for them.
  const std::string piped = outcome([&] { return diff::read_sides("", old_csv, dir / "pipe.csv", console); });
  // The thread uses the folder by reference, so it has to end before the test does.
  writer.join();
  EXPECT_THAT(piped, testing::HasSubstr("Reading fingerprint from CSV file: " + dir.path() +
                                        "/pipe.csv\n   stripping common prefix: p/a\n--\n"));
}

// --- the runner through the frame's parser -------------------------------------

DiffArgs parse_diff(std::vector<std::string> argv) {
  // The parser expects the program name and the command first, as main would pass them.
  argv.insert(argv.begin(), {"vorbix", "diff"});
  const Parsed parsed = Arguments::parse(argv);
  // This function returns a value, so the fatal ASSERT form cannot be used in it.
  EXPECT_TRUE(parsed.command.has_value());
  // Throws if the parser chose another command, which fails the test rather than reading the wrong
  // arguments.
  return std::get<DiffArgs>(parsed.command->value);
}

TEST(DiffArgsParse, PositionalsFlagAndPrefixes) {
  DiffArgs a = parse_diff({"old.csv", "new"});
  EXPECT_EQ(a.old_fp, "old.csv");
  EXPECT_EQ(a.new_fp, "new");
  EXPECT_FALSE(a.json);
  EXPECT_EQ(a.old_prefix, "");
  EXPECT_EQ(a.new_prefix, "");

  // The flag may stand before the two names or after them, and an option takes its value as the
  // next argument or behind "=".
  a = parse_diff({"-j", "o", "n", "--old-prefix", "x/", "--new-prefix=y"});
  EXPECT_TRUE(a.json);
  EXPECT_EQ(a.old_fp, "o");
  EXPECT_EQ(a.new_fp, "n");
  EXPECT_EQ(a.old_prefix, "x/");
  EXPECT_EQ(a.new_prefix, "y");

  EXPECT_TRUE(parse_diff({"o", "n", "--json"}).json);
}

TEST(DiffRun, FixturesCsvAgainstFp) {
  Arguments args;
  // The two names are relative to this folder, so the test also covers the joining.
  args.input_folder = kFixtures;
  DiffArgs a;
  a.old_fp = "old.csv";
  a.new_fp = "new.fp";
  testing::internal::CaptureStdout();
  const diff::DiffResult r = a.run(args);
  testing::internal::GetCapturedStdout();
  // The fixtures put a file in each group: two unchanged, one each added, moved, removed and
  // modified. The total shrinks by 370 bytes.
  EXPECT_EQ(normalised(r), expect({"a.txt", "/sub/c.txt"}, {"/sub/new.txt"},
                                  {{"/sub/d.txt", "moved.txt"}}, {"/sub/e.txt"}, {"b.txt"}, -370));

  // The prefixes have no effect.
  a.old_prefix = "proj/";
  a.new_prefix = "/elsewhere";
  testing::internal::CaptureStdout();
  const diff::DiffResult with_prefixes = a.run(args);
  testing::internal::GetCapturedStdout();
  // Compared without sorting: two runs on the same files must give the same lists in the same
  // order.
  EXPECT_EQ(with_prefixes, r);
}

TEST(DiffRun, FrameMessagesByVerbosity) {
  const std::string old_fp = kFixtures + "/old.csv", new_fp = kFixtures + "/new.fp";
  // Runs the command as the program would, from the argument list through the parser to the
  // message, and returns that message. What the run prints on the way is captured and dropped.
  auto message = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{"vorbix", "diff", old_fp, new_fp};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const Parsed parsed = Arguments::parse(argv);
    ui::StdoutReporter out;
    testing::internal::CaptureStdout();
    std::string m = parsed.command->run(parsed.args, out);
    testing::internal::GetCapturedStdout();
    return m;
  };
  const std::string text = message({});
  // rfind with position 0 looks only at the start, so this is a test for how the text begins. The
  // share is 2 unchanged of 5 old files, 40.00%.
  EXPECT_EQ(text.rfind("\nFingerprints vergeleken:\nOngewijzigde bestanden: 2 (40.00%)\n", 0), 0u)
      << text;
  const std::string summary = message({"-j"});
  EXPECT_NE(summary.find("\"unmodified\": 2"), std::string::npos);
  // With -j only a single -v asks for the full lists; -q and -vv both give the same summary as no
  // flag at all.
  EXPECT_EQ(message({"-j", "-q"}), summary);
  EXPECT_EQ(message({"-j", "-vv"}), summary);
  const std::string full = message({"-j", "-v"});
  EXPECT_NE(full.find("\"moved\": [\n    [\n      \"/sub/d.txt\",\n      \"moved.txt\"\n    ]\n  ]"),
            std::string::npos)
      << full;
  // The key "unmodified" belongs to the summary alone, so its absence shows that the full form was
  // chosen.
  EXPECT_EQ(full.find("unmodified"), std::string::npos);
}

}  // namespace
}  // namespace vorbix::cmd
