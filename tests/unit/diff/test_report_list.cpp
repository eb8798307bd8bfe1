// The changed files of a comparison as lines: the list diff -l prints after
// its eight lines and verify's details name the same way.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "diff/compare.hpp"
#include "diff/report.hpp"
#include "support/testutil.hpp"

namespace vorbix::diff {
namespace {

using Lines = std::vector<std::string>;

DiffResult changes() {
  DiffResult r;
  r.unchanged = {"same.txt"};
  r.added = {"n1", "n2", "n3"};
  r.moved = {{"/sub/d.txt", "moved.txt"}, {"x", "/y/x"}};
  r.removed = {"gone"};
  r.modified = {"b.txt", "c.txt"};
  return r;
}

struct LinesCase {
  const char* name;
  DiffResult result;
  std::size_t per_kind;
  Lines lines;
};

class ChangeLines : public testing::TestWithParam<LinesCase> {};

TEST_P(ChangeLines, KindByKindInTheListsOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(change_lines(c.result, c.per_kind), c.lines);
}

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeLines,
    testing::Values(
        LinesCase{"NothingChanged", DiffResult{.unchanged = {"a", "b"}}, kAll, {}},
        LinesCase{"Every",
                  changes(),
                  kAll,
                  {"toegevoegd: n1", "toegevoegd: n2", "toegevoegd: n3",
                   "verplaatst: /sub/d.txt -> moved.txt", "verplaatst: x -> /y/x", "verwijderd: gone",
                   "gewijzigd: b.txt", "gewijzigd: c.txt"}},
        // A kind longer than the limit ends in a count of the rest; one
        // that fits it exactly has no such line.
        LinesCase{"TwoOfEachKind",
                  changes(),
                  2,
                  {"toegevoegd: n1", "toegevoegd: n2", "toegevoegd: en nog 1",
                   "verplaatst: /sub/d.txt -> moved.txt", "verplaatst: x -> /y/x", "verwijderd: gone",
                   "gewijzigd: b.txt", "gewijzigd: c.txt"}},
        LinesCase{"NoneOfEachKind",
                  changes(),
                  0,
                  {"toegevoegd: en nog 3", "verplaatst: en nog 2", "verwijderd: en nog 1",
                   "gewijzigd: en nog 2"}}),
    test::CaseName());

TEST(ReportList, IndentedLinesEachEnded) {
  EXPECT_EQ(report_list(DiffResult{.unchanged = {"a"}}), "");
  EXPECT_EQ(report_list(changes()),
            "   toegevoegd: n1\n"
            "   toegevoegd: n2\n"
            "   toegevoegd: n3\n"
            "   verplaatst: /sub/d.txt -> moved.txt\n"
            "   verplaatst: x -> /y/x\n"
            "   verwijderd: gone\n"
            "   gewijzigd: b.txt\n"
            "   gewijzigd: c.txt\n");
}

}  // namespace
}  // namespace vorbix::diff
