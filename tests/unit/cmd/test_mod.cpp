#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/dispatch.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::cmd {
namespace {

using test::TempDir;

struct JoinCase {
  const char* folder;
  const char* name;
  const char* expected;
};

class PathHelpers : public testing::TestWithParam<JoinCase> {};

TEST_P(PathHelpers, JoinLikeAPathJoin) {
  const auto& c = GetParam();
  Arguments a;
  a.output_folder = c.folder;
  a.input_folder = c.folder;
  EXPECT_EQ(a.get_output_file(c.name), c.expected);
  EXPECT_EQ(a.get_input_file(c.name), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathHelpers,
                         testing::Values(JoinCase{".", "x.csv", "./x.csv"},
                                         JoinCase{"out/", "x.csv", "out/x.csv"},
                                         JoinCase{"out", "x.csv", "out/x.csv"},
                                         JoinCase{"", "x.csv", "x.csv"},
                                         JoinCase{"out", "/abs/x.csv", "/abs/x.csv"}));

// The rules themselves are the service client's (test_api.cpp); here, that
// the commands' URLs go through them.
TEST(GetUrl, TheServiceUrlOfTheSegments) {
  Arguments a;
  a.host = "http://127.0.0.1:8080/";
  EXPECT_EQ(a.get_url({"staging", "12345"}), "http://127.0.0.1:8080/api/v1/staging/12345");
  EXPECT_EQ(a.get_url({"announce"}), "http://127.0.0.1:8080/api/v1/announce");
  a.host = "http://127.0.0.1:8080";
  EXPECT_EQ(a.get_url({"staging", "2027#001"}), "http://127.0.0.1:8080/api/v1/staging/2027%23001");
  a.host = "http://h/";
  EXPECT_THAT(test::error_of([&] { a.get_url({"announce"}); }),
              testing::StartsWith("HOST moet met https:// beginnen"));
}

TEST(GetBasename, NamesAndErrors) {
  TempDir dir;
  test::make_dirs(dir / "proj/sub");
  test::write_file(dir / "file.txt", "x");
  struct Case {
    std::string folder;
    std::string expected;  // the name, or the error message
    bool error;
  };
  const std::vector<Case> cases = {
      {dir / "proj", "proj", false},
      {dir / "proj/", "proj", false},
      {dir / "proj/sub/.", "sub", false},
      {".", "Unable to derive base name from folder: .", true},
      {dir / "proj/..", "Unable to derive base name from folder: " + (dir / "proj/.."), true},
      {"/", "Unable to derive base name from folder: /", true},
      {dir / "file.txt", "Path must be a directory: " + (dir / "file.txt"), true},
      {dir / "missing", "Directory does not exist: " + (dir / "missing"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.error) {
      try {
        Arguments::get_basename(c.folder);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.expected);
      }
    } else {
      EXPECT_EQ(Arguments::get_basename(c.folder), c.expected);
    }
  }
}

TEST(Verbosity, ClampedLevel) {
  struct Case {
    int verbose, quiet, level;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 3}, {1, 0, 4}, {2, 0, 5}, {9, 0, 5}, {255, 0, 5},
                                         {0, 1, 2}, {0, 3, 0}, {0, 255, 0}}) {
    Arguments a;
    a.verbose = static_cast<std::uint8_t>(c.verbose);
    a.quiet = static_cast<std::uint8_t>(c.quiet);
    EXPECT_EQ(a.verbosity(), c.level) << c.verbose << " " << c.quiet;
  }
}

TEST(Parse, GlobalOptionsAndCommand) {
  ::unsetenv("VORBIX_HOST");
  struct Case {
    std::vector<std::string> argv;
    std::string host;
    int verbose, quiet;
    bool has_command;
  };
  const std::string def(ui::kDefaultHost);
  const std::vector<Case> cases = {
      {{"vorbix"}, def, 0, 0, false},
      {{"vorbix", "http://h/", "fingerprint", "p"}, "http://h/", 0, 0, true},
      {{"vorbix", "fingerprint", "p", "-v", "-v"}, def, 2, 0, true},
      {{"vorbix", "-v", "fingerprint", "-v", "p"}, def, 2, 0, true},
      {{"vorbix", "-qqq"}, def, 0, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    const Parsed p = Arguments::parse(c.argv);
    EXPECT_FALSE(p.exit);
    EXPECT_EQ(p.args.host, c.host);
    EXPECT_EQ(p.args.verbose, c.verbose);
    EXPECT_EQ(p.args.quiet, c.quiet);
    EXPECT_EQ(p.command.has_value(), c.has_command);
    EXPECT_EQ(p.args.argv, c.argv);
  }
}

// Help, version and command-line errors end the run before any command; the
// parser hands back what to print where and the status, and prints nothing.
TEST(Parse, EndsBeforeAnyCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    testing::Matcher<std::string> out, err;
  };
  using testing::HasSubstr;
  using testing::IsEmpty;
  using testing::StartsWith;
  const std::vector<Case> cases = {
      {"version", {"vorbix", "-V"}, 0, testing::Eq("vorbix 2.0.5\n"), IsEmpty()},
      {"help", {"vorbix", "--help"}, 0, HasSubstr("Usage: vorbix"), IsEmpty()},
      {"help_of_a_command", {"vorbix", "help", "make"}, 0, StartsWith("Genereer een versleuteld"),
       IsEmpty()},
      {"help_of_no_command", {"vorbix", "help", "nope"}, 2, IsEmpty(),
       StartsWith("error: unrecognized subcommand 'nope'\nUsage: vorbix help")},
      {"missing_argument", {"vorbix", "make", "1"}, 2, IsEmpty(),
       HasSubstr("Run with --help for more information.\n")},
      {"verbose_and_quiet", {"vorbix", "-v", "fingerprint", "p", "-q"}, 2, IsEmpty(),
       HasSubstr("--verbose")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Parsed p = Arguments::parse(c.argv);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(p.exit);
    EXPECT_FALSE(p.command);
    EXPECT_EQ(p.exit->status, c.status);
    EXPECT_THAT(p.exit->out, c.out);
    EXPECT_THAT(p.exit->err, c.err);
  }
}

TEST(Parse, HostFromEnvironmentUnlessGiven) {
  ::setenv("VORBIX_HOST", "http://env/", 1);
  EXPECT_EQ(Arguments::parse({"vorbix", "fingerprint", "p"}).args.host, "http://env/");
  EXPECT_EQ(Arguments::parse({"vorbix", "http://arg/", "fingerprint", "p"}).args.host, "http://arg/");
  ::unsetenv("VORBIX_HOST");
}

TEST(Parse, HiddenFoldersAndCommandRecord) {
  const Parsed a = Arguments::parse(
      {"vorbix", "--output-folder", "out", "--input-folder", "in", "fingerprint", "proj/"});
  EXPECT_EQ(a.args.output_folder, "out");
  EXPECT_EQ(a.args.input_folder, "in");
  ASSERT_TRUE(a.command);
  EXPECT_EQ(a.command->name(), "fingerprint");
  EXPECT_EQ(std::get<FingerprintArgs>(a.command->value).src_folder, "proj/");
}

TEST(RunHeader, LinesInOrder) {
  Arguments a;
  a.host = "http://h/";
  a.argv = {"vorbix", "fingerprint", "a b"};
  const std::string header = run_header(a);
  EXPECT_TRUE(header.starts_with(ui::banner() + "\nTijd: ")) << header;
  EXPECT_NE(header.find("\nCommando: vorbix fingerprint a b\nServer: http://h/\nPlatform: linux x86_64\n\n"),
            std::string::npos)
      << header;
  EXPECT_THAT(header, testing::ContainsRegex(
                          "Tijd: [0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"));
  EXPECT_THAT(ui::banner(), testing::MatchesRegex(
                            "vorbix tool v2\\.0\\.5 - Copyright \\(c\\) 2019-[0-9]{4} Ostravel"));
}

TEST(RunHeader, NeverShowsAUserNameOrPasswordOfHost) {
  Arguments a;
  a.host = "https://licentiegever:geheim@depot.example.nl/";
  a.argv = {"vorbix", a.host, "make", "1", "src"};
  const std::string header = run_header(a);
  EXPECT_NE(header.find("\nCommando: vorbix https://***@depot.example.nl/ make 1 src\n"
                        "Server: https://***@depot.example.nl/\n"),
            std::string::npos)
      << header;
  EXPECT_EQ(header.find("geheim"), std::string::npos) << header;
}

}  // namespace
}  // namespace vorbix::cmd
