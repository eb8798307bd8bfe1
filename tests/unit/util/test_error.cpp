/*
 * Checks the text error_report builds: an "Error: " line, then a "Caused by:" block if there are
 * causes. Errors with causes, texts holding a NUL and plain system errors are covered.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

struct ReportCase {
  const char* name;
  std::vector<std::string> causes;
  const char* expected;
};

class ErrorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, FormatsMessageAndCauses) {
  const auto& c = GetParam();
  EXPECT_EQ(error_report(Error("top", c.causes)), c.expected);
}

// Numbers appear only from two causes on. Continuation lines align with the cause's text: four
// spaces, or seven after "1: ".
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReport,
    testing::Values(
        ReportCase{"NoCause", {}, "Error: top\n"},
        ReportCase{"OneCause", {"inner"}, "Error: top\n\nCaused by:\n    inner\n"},
        ReportCase{"OneMultiLineCause", {"a\nb"}, "Error: top\n\nCaused by:\n    a\n    b\n"},
        ReportCase{"TwoCauses",
                   {"first", "second\nmore"},
                   "Error: top\n\nCaused by:\n    0: first\n    1: second\n       more\n"}),
    test::CaseName());

// A text from outside (a service's ERROR) may hold a NUL: the report shows
// the message and the causes whole.
TEST(ErrorReport, TextsAreShownWholePastANul) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length; as a plain C string the message would end at
  // "Dossier 42".
  const WholeTextError e("Dossier 42\0 bestaat niet"s, {"regel\0 twee"s});
  EXPECT_EQ(message_of(e), "Dossier 42\0 bestaat niet"s);
  EXPECT_EQ(error_report(e),
            "Error: Dossier 42\0 bestaat niet\n\nCaused by:\n    regel\0 twee\n"s);
}

TEST(ErrorReport, SystemErrorShowsTheSystemsDescription) {
  try {
    // The expected report holds only the description of ENOENT, without a causes block.
    throw_os_error(ENOENT);
  } catch (const std::system_error& e) {
    EXPECT_EQ(error_report(e), "Error: No such file or directory\n");
    return;
  }
  FAIL() << "no system_error thrown";
}

}  // namespace
}  // namespace vorbix
