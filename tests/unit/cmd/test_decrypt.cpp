#include <gtest/gtest.h>

#include <string>

#include "cmd/decrypt.hpp"
#include "cmd/mod.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::cmd {
namespace {

struct NameCase {
  const char* name;
  std::string filename;
  std::string base;  // "" when it has none
};

class DecryptBaseName : public testing::TestWithParam<NameCase> {};

TEST_P(DecryptBaseName, StemOfTheFinalComponent) {
  const auto& c = GetParam();
  if (!c.base.empty()) {
    EXPECT_EQ(DecryptArgs::base_name(c.filename), c.base);
    return;
  }
  try {
    DecryptArgs::base_name(c.filename);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unable to derive base name from file name");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, DecryptBaseName,
    testing::Values(NameCase{"Plain", "deposit.bin", "deposit"},
                    NameCase{"TwoDots", "a.b.bin", "a.b"},
                    NameCase{"NoExtension", "deposit", "deposit"},
                    NameCase{"OnlyLeadingDot", ".bin", ".bin"},
                    NameCase{"TrailingDot", "deposit.", "deposit"},
                    NameCase{"InFolders", "in/sub/x.bin", "x"},
                    NameCase{"Absolute", "/tmp/x.y.bin", "x.y"},
                    NameCase{"TrailingSlash", "dir/x.bin/", "x"},
                    NameCase{"TrailingDotComponent", "dir/x.bin/.", "x"},
                    NameCase{"Empty", "", ""}, NameCase{"Dot", ".", ""},
                    NameCase{"DotDot", "..", ""}, NameCase{"EndsInDotDot", "a/..", ""},
                    NameCase{"Root", "/", ""}, NameCase{"NotUtf8", "x\xff.bin", ""}),
    test::CaseName());

std::string error_of(const DecryptArgs& d, const Arguments& args) {
  return test::error_of([&] { d.run(args); });
}

struct KeyCase {
  const char* name;
  std::string key;
};

class DecryptBadKey : public testing::TestWithParam<KeyCase> {};

TEST_P(DecryptBadKey, FailsBeforeAnyFileIsTouched) {
  test::TempDir dir;
  Arguments args;
  args.input_folder = dir / "missing-in";
  args.output_folder = dir / "missing-out";
  testing::internal::CaptureStdout();
  const std::string error = error_of(DecryptArgs::create("missing.bin", GetParam().key), args);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(error, "Onbruikbare sessie-sleutel (heeft u onbedoeld een key-bestand gebruikt?)");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DecryptBadKey,
    testing::Values(KeyCase{"Odd", std::string(63, 'a')},
                    KeyCase{"LeadingSpace", std::string(1, ' ').append(64, 'a')},
                    KeyCase{"TrailingSpace", std::string(64, 'a') + " "},
                    KeyCase{"TrailingNewline", std::string(64, 'a') + "\n"},
                    KeyCase{"NotHex", std::string(62, 'a') + "zz"},
                    KeyCase{"PemText", "-----BEGIN RSA PRIVATE KEY-----"}),
    test::CaseName());

TEST(DecryptRun, BadFileNameIsCheckedBeforeTheKey) {
  Arguments args;
  EXPECT_EQ(error_of(DecryptArgs::create("..", "odd"), args),
            "unable to derive base name from file name");
}

TEST(DecryptRun, MissingInputFailsWithTheSystemErrorAndPrintsNothing) {
  test::TempDir dir;
  Arguments args;
  args.input_folder = dir.path();
  args.output_folder = dir.path();
  testing::internal::CaptureStdout();
  const std::string error = error_of(DecryptArgs::create("deposit.bin", std::string(64, 'A')), args);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(test::exists(dir / "deposit.zip"));
}

}  // namespace
}  // namespace vorbix::cmd
