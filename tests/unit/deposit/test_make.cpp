// The base name a deposit gets from its source folder. (The whole make is
// an end-to-end test against the local service.)
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "deposit/make.hpp"
#include "support/testutil.hpp"

namespace vorbix::deposit {
namespace {

struct NameCase {
  const char* name;
  const char* src;
  const char* expected;  // nullptr: no base name
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class DeriveBaseName : public testing::TestWithParam<NameCase> {};

TEST_P(DeriveBaseName, IsTheLastComponentThatIsAName) {
  const auto& c = GetParam();
  if (c.expected) {
    EXPECT_EQ(derive_base_name(c.src), c.expected);
  } else {
    try {
      derive_base_name(c.src);
      FAIL() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "unable to derive base name from src folder");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeriveBaseName,
    testing::Values(NameCase{"Bare", "proj", "proj"}, NameCase{"TrailingSlash", "proj/", "proj"},
                    NameCase{"DotSlash", "./proj", "proj"}, NameCase{"Nested", "a/b/proj", "proj"},
                    NameCase{"Absolute", "/home/u/proj", "proj"},
                    NameCase{"TrailingDot", "proj/.", "proj"},
                    NameCase{"Hidden", ".config", ".config"}, NameCase{"Dot", ".", nullptr},
                    NameCase{"DotSlashOnly", "./", nullptr}, NameCase{"DotDot", "..", nullptr},
                    NameCase{"UpOne", "proj/..", nullptr}, NameCase{"Root", "/", nullptr},
                    NameCase{"Empty", "", nullptr},
                    NameCase{"NotUtf8", "bad\xFF", nullptr}),
    vorbix::test::CaseName());

}  // namespace
}  // namespace vorbix::deposit
