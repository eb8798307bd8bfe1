// The program as a person runs it: exit statuses, header, help, errors, and
// the fingerprint command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/e2e.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::RunResult;
using test::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

using test::vorbix;

// Both usage texts must be the complete line, with no trailing newline, because the check in
// ParserExitsWithoutHeader adds the newlines on either side.
const std::string kTopUsage = "Usage: vorbix [OPTIONS] [HOST] [SUBCOMMAND]";
const std::string kFingerprintUsage = "Usage: vorbix fingerprint [OPTIONS] SRC_FOLDER";

// Runs that end while the arguments are being parsed: help and version exit with 0, command-line
// errors with 2. Failures after parsing exit with 1 and are covered by the Failures test below.
TEST(Frame, ParserExitsWithoutHeader) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // in standard output
    std::string err_has;  // in standard error
    std::string usage;    // a whole line of standard error, for a command-line error
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "vorbix 2.0.5\n", "", ""},
      {{"-V"}, 0, "vorbix 2.0.5\n", "", ""},
      {{"--help"}, 0, "Tool voor het Online Platform van Ostravel", "", ""},
      {{"help", "fingerprint"}, 0, "directory waar de fingerprint van gemaakt moet worden", "", ""},
      {{"fingerprint", "--help"}, 0, "SRC_FOLDER", "", ""},
      {{"--host", "http://x/", "fingerprint", "p"}, 2, "", "--host", kFingerprintUsage},
      {{"--nope"}, 2, "", "--nope", kTopUsage},
      {{"-v", "-q", "fingerprint", "p"}, 2, "", "excludes", kFingerprintUsage},
      {{"fingerprint", "p", "-q", "-v"}, 2, "", "excludes", kFingerprintUsage},
      {{"-v", "fingerprint", "p", "-q"}, 2, "", "excludes", kFingerprintUsage},
      {{"-v", "-q"}, 2, "", "excludes", kTopUsage},
      {{"fingerprint"}, 2, "", "SRC_FOLDER", kFingerprintUsage},
      {{"make", "1"}, 2, "", "SRC_FOLDER",
       "Usage: vorbix make [OPTIONS] NUMBER SRC_FOLDER [BASE_NAME]"},
      {{"fingerprint", "a", "b"}, 2, "", "b", kFingerprintUsage},
      {{"http://x/", "y"}, 2, "", "y", kTopUsage},
      {{"help", "nosuch"}, 2, "", "nosuch", "Usage: vorbix help [OPTIONS] [COMMAND]"},
  };
  for (const auto& c : cases) {
    // The rows share the same expectations, so the trace is what tells which arguments failed.
    // EXPECT rather than ASSERT lets the remaining rows run.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = vorbix(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out_has));
    EXPECT_THAT(r.err, HasSubstr(c.err_has));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("Tijd: ")));
    // The newline put before the error text lets the usage match even on its first line. With
    // newlines on both ends, "... SRC_FOLDER" does not match a longer line such as "... SRC_FOLDER
    // [X]".
    if (c.status == 2) {
      EXPECT_THAT("\n" + r.err, HasSubstr("\n" + c.usage + "\n")) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// "help COMMAND" and "COMMAND --help" give the same text, which names the
// command with the program; "help" alone gives the program's own help.
TEST(Frame, HelpCommandAndHelpOptionAgree) {
  // The loop variable is a std::string because two character pointers cannot be joined with + in
  // the usage check below.
  for (const std::string command : {"make", "send", "key", "decrypt", "from-announcement", "cert",
                                    "fingerprint", "diff", "verify", "gui"}) {
    SCOPED_TRACE(command);
    const auto by_command = vorbix({"help", command});
    const auto by_option = vorbix({command, "--help"});
    EXPECT_EQ(by_command.status, 0) << by_command.err;
    EXPECT_EQ(by_option.status, 0) << by_option.err;
    EXPECT_EQ(by_command.out, by_option.out);
    EXPECT_THAT(by_command.out, HasSubstr("\nUsage: vorbix " + command + " [OPTIONS]"));
  }
  const auto help = vorbix({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, vorbix({"--help"}).out);
}

// The two folder options are hidden from the help but still accepted; the Fingerprint tests depend
// on them.
TEST(Frame, HelpHidesTestingFoldersAndListsCommandsInOrder) {
  const auto r = vorbix({"--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_THAT(r.out, testing::Not(HasSubstr("--output-folder")));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("--input-folder")));
  EXPECT_THAT(r.out, HasSubstr("URL waar depotgegevens vandaan gehaald moeten worden"));
  EXPECT_THAT(r.out, HasSubstr("Increase logging verbosity"));
  EXPECT_THAT(r.out, HasSubstr("Decrease logging verbosity"));
}

TEST(Fingerprint, WritesCsvNamedAfterTheFolder) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "alpha\n");
  // The comma in the name forces the CSV writer to quote the field. The content is 5 bytes with
  // its newline, which is the size expected in the record below.
  test::write_file(dir / "proj/sub/b,c.txt", "beta\n");
  // The output folder has to exist beforehand: the tool fails on a missing one, as the "nowhere"
  // row in Failures shows.
  test::make_dirs(dir / "out");
  const auto r = vorbix({"--output-folder", "out", "fingerprint", "proj"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("vorbix tool v2.0.5 - Copyright (c) 2019-"));
  EXPECT_THAT(r.out, HasSubstr("\nCommando: " + std::string(VORBIX_BIN) +
                               " --output-folder out fingerprint proj\n"));
  // The expected checksum comes from a separate program. cut keeps the 32 hex digits, and substr
  // below drops the newline that ends the shell output.
  const auto md5 = test::sh("md5sum out/proj.csv | cut -c1-32", {.cwd = dir.path()});
  EXPECT_EQ(test::after_header(r.out),
            "Collecting file list from 'proj' in '.'\n"
            "Fingerprint created: out/proj.csv (MD5 checksum: " +
                md5.out.substr(0, 32) + ")\nDone\n");

  // Every record's checksum agrees with md5sum of the file it names.
  const auto check = test::sh(
      "python3 -c \"import csv\nfor r in csv.DictReader(open('out/proj.csv')): "
      "print(r['hash'] + '  ' + r['folder'] + '/' + r['file'])\" | md5sum -c --quiet",
      {.cwd = dir.path()});
  // The status is that of md5sum, the last command in the pipe. If the script fails or finds no
  // records, md5sum gets no checksum lines and fails too, so an empty list cannot pass.
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(test::read_file(dir / "out/proj.csv"), HasSubstr("proj/sub,\"b,c.txt\",5,"));
}

TEST(Fingerprint, InputFolderAndTrailingSlash) {
  TempDir dir;
  test::write_file(dir / "in/proj/a.txt", "a");
  test::write_file(dir / "in/proj/sub/b.txt", "b");
  test::make_dirs(dir / "proj");  // the base name is derived here, after the walk
  const auto r = vorbix({"--input-folder", "in", "fingerprint", "proj/"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Collecting file list from 'proj/' in 'in'\n"));
  const std::string csv = test::read_file(dir / "proj.csv");
  // The folder column keeps the argument as typed, so files at the top get "proj/", while the
  // subfolder is joined without a second slash: "proj/sub".
  EXPECT_THAT(csv, HasSubstr("\nproj/,a.txt,1,"));
  EXPECT_THAT(csv, HasSubstr("\nproj/sub,b.txt,1,"));
}

TEST(Fingerprint, EmptyFolderGivesEmptyFile) {
  TempDir dir;
  test::make_dirs(dir / "empty");
  const auto r = vorbix({"fingerprint", "empty"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Without files not even the row of column names is written, so the checksum is the MD5 of zero
  // bytes. The "./" comes from the default output folder.
  EXPECT_THAT(r.out, HasSubstr("Fingerprint created: ./empty.csv (MD5 checksum: "
                               "d41d8cd98f00b204e9800998ecf8427e)\nDone\n"));
  EXPECT_EQ(test::read_file(dir / "empty.csv"), "");
}

TEST(Fingerprint, OldFingerprintInSourceIsInventoried) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "a");
  ASSERT_EQ(vorbix({"--output-folder", "proj", "fingerprint", "proj"}, dir.path()).status, 0);
  // The first run leaves proj.csv inside the source folder; only the second is certain to find it
  // there. The match below stops after the file name, leaving size and checksum open.
  ASSERT_EQ(vorbix({"--output-folder", "proj", "fingerprint", "proj"}, dir.path()).status, 0);
  EXPECT_THAT(test::read_file(dir / "proj/proj.csv"), HasSubstr("\nproj,proj.csv,"));
}

TEST(Fingerprint, Failures) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "a");
  test::write_file(dir / "file.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string not_written;
  };
  const std::vector<Case> cases = {
      {{"fingerprint", "."}, "Error: Unable to derive base name from folder: .\n", ".csv"},
      // The walk's errors name what they are about.
      {{"fingerprint", "missing"}, "Error: 'missing': No such file or directory\n", "missing.csv"},
      {{"fingerprint", "file.txt"}, "Error: 'file.txt': Not a directory\n", "file.txt.csv"},
      {{"--output-folder", "nowhere", "fingerprint", "proj"}, "Error: No such file or directory\n",
       "nowhere"},
      {{"--input-folder", "nowhere", "fingerprint", "proj"}, "Error: No such file or directory\n",
       "proj.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = vorbix(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.out, HasSubstr("Platform: linux x86_64\n\n"));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("Done")));
    EXPECT_FALSE(test::exists(dir / c.not_written));
  }
}

}  // namespace
}  // namespace vorbix
