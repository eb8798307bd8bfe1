// The diff command through the built program: fixture fingerprints, folders
// made in a temporary folder, and the report forms chosen by -j, -v and -q.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e.hpp"
#include "support/testutil.hpp"

namespace vorbix::test {
namespace {

// Checks what diff prints and the exit status it gives when its sides are CSV files, fp files or
// folders. Tests on the fixtures pass kFx as the input folder and compare with the shared expected
// strings below; tests that need other content write it into a TempDir and run there, so their
// paths print with a leading dot. Standard output runs in a fixed order: a header, what was read
// for the old side and then the new side, and last the report as text or JSON. The constants are
// initialised from top to bottom, so kFx has to stay above kFixtureReading, which is built from
// it.
const std::string kFx = std::string(VORBIX_FIXTURES) + "/diff";

// Percentages are taken of the old file count: 2 of 5 is 40.00%. Unchanged, moved, removed and
// modified add up to the 5 old files, and with added in place of removed they add up to the 5 new
// ones.
const char* const kFixtureReport =
    "Ongewijzigde bestanden: 2 (40.00%)\n"
    "Toegevoegd: 1 (20.00%)\n"
    "Verplaatst: 1 (20.00%)\n"
    "Verwijderd: 1 (20.00%)\n"
    "Gewijzigd: 1 (20.00%)\n"
    "Aantal oude bestanden: 5\n"
    "Aantal nieuwe bestanden: 5\n"
    "Groei: -370 bytes\n";

// Both sides carry the same prefix here, so what is left of their paths can be compared directly.
// The old side comes first.
const std::string kFixtureReading =
    "Reading fingerprint from CSV file: " + kFx + "/old.csv\n"
    "   stripping common prefix: proj\n"
    "Reading fingerprint from fingerprint file: " + kFx + "/new.fp\n"
    "   stripping common prefix: proj\n";

// The detailed form lists paths and has no entry for unmodified files. Keys are in alphabetical
// order. A path in a subfolder keeps its leading slash after the prefix is cut, while a file at
// the top has none; a moved entry is a pair of old path and new path.
const char* const kFixtureFull =
    "{\n"
    "  \"added\": [\n"
    "    \"/sub/new.txt\"\n"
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
    "  \"old_count\": 5,\n"
    "  \"removed\": [\n"
    "    \"/sub/e.txt\"\n"
    "  ]\n"
    "}\n";

// The short form has the same keys with counts in place of the lists, plus unmodified. Its numbers
// have to agree with kFixtureReport and kFixtureFull, since all three describe the same two
// fixtures.
const char* const kFixtureSummary =
    "{\n"
    "  \"added\": 1,\n"
    "  \"growth\": -370,\n"
    "  \"modified\": 1,\n"
    "  \"moved\": 1,\n"
    "  \"new_count\": 5,\n"
    "  \"old_count\": 5,\n"
    "  \"removed\": 1,\n"
    "  \"unmodified\": 2\n"
    "}\n";

// The same file is read and reported once for each side, even though both arguments are equal.
TEST(DiffE2E, FingerprintAgainstItself) {
  auto r = vorbix({"--input-folder", kFx, "diff", "old.csv", "old.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(after_header(r.out),
            "Reading fingerprint from CSV file: " + kFx + "/old.csv\n"
            "   stripping common prefix: proj\n"
            "Reading fingerprint from CSV file: " + kFx + "/old.csv\n"
            "   stripping common prefix: proj\n"
            "\nFingerprints vergeleken:\n"
            "Ongewijzigde bestanden: 5 (100.00%)\n"
            "Toegevoegd: 0 (0.00%)\n"
            "Verplaatst: 0 (0.00%)\n"
            "Verwijderd: 0 (0.00%)\n"
            "Gewijzigd: 0 (0.00%)\n"
            "Aantal oude bestanden: 5\n"
            "Aantal nieuwe bestanden: 5\n"
            "Groei: 0 bytes\n"
            "\n");
}

TEST(DiffE2E, CsvOfProjAgainstWalkOfDotSlashProj) {
  // The CSV records paths under proj while the walk yields paths under ./proj. Each side loses its
  // own common prefix, so the remainders match. The fingerprint command has to run first, because
  // it writes the proj.csv that both diffs read.
  TempDir dir;
  write_file(dir / "proj/a.txt", "alpha\n");
  write_file(dir / "proj/b.txt", "beta beta\n");
  write_file(dir / "proj/sub/c.txt", "gamma\n");
  write_file(dir / "proj/sub/deeper/d.txt", "delta\n");
  auto fp = vorbix({"fingerprint", "proj"}, dir.path());
  ASSERT_EQ(fp.status, 0) << fp.err;
  ASSERT_TRUE(exists(dir / "proj.csv"));

  auto r = vorbix({"diff", "proj.csv", "./proj"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = after_header(r.out);
  // The search finds the newline of the blank line before the report, so the piece cut off keeps
  // the newline that ends the last reading line. The doubled dot in ././proj is the default folder
  // joined to the argument as typed.
  EXPECT_EQ(out.substr(0, out.find("\nFingerprints")),
            "Reading fingerprint from CSV file: ./proj.csv\n"
            "   stripping common prefix: proj\n"
            "Reading fingerprint from dir: ././proj\n"
            "   stripping common prefix: ./proj\n");
  EXPECT_NE(out.find("Ongewijzigde bestanden: 4 (100.00%)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Aantal nieuwe bestanden: 4\nGroei: 0 bytes\n"), std::string::npos) << out;

  // A walk of the folder spelled with a trailing slash lines up too.
  auto slash = vorbix({"diff", "-j", "proj/", "proj.csv"}, dir.path());
  ASSERT_EQ(slash.status, 0) << slash.err;
  EXPECT_EQ(json_of(slash.out)["unmodified"], 4) << slash.out;
}

// One file for each outcome. The contents of gone.txt and fresh.txt differ, so they stay removed
// and added; sub/move.txt and other/moved.txt share their content and therefore form a moved pair.
TEST(DiffE2E, MovedAddedRemovedAndModifiedFolders) {
  TempDir dir;
  write_file(dir / "old/keep.txt", "same");
  write_file(dir / "old/edit.txt", "before");
  write_file(dir / "old/sub/move.txt", "moving content");
  write_file(dir / "old/gone.txt", "bye bye");
  write_file(dir / "new/keep.txt", "same");
  write_file(dir / "new/edit.txt", "after!!!");
  write_file(dir / "new/other/moved.txt", "moving content");
  write_file(dir / "new/fresh.txt", "brand new");
  auto r = vorbix({"diff", "old", "new", "-j", "-v"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = json_of(r.out);
  EXPECT_EQ(doc["added"], nlohmann::json::array({"fresh.txt"}));
  EXPECT_EQ(doc["moved"], nlohmann::json::parse(R"([["/sub/move.txt", "/other/moved.txt"]])"));
  EXPECT_EQ(doc["removed"], nlohmann::json::array({"gone.txt"}));
  EXPECT_EQ(doc["modified"], nlohmann::json::array({"edit.txt"}));
  EXPECT_EQ(doc["old_count"], 4);
  EXPECT_EQ(doc["new_count"], 4);
  // (4 + 8 + 14 + 9) - (4 + 6 + 14 + 7)
  EXPECT_EQ(doc["growth"], 4);
  EXPECT_FALSE(doc.contains("unchanged"));
  // The reading lines share standard output with the JSON, and the opening brace follows them
  // without the blank line that the text report has.
  EXPECT_NE(r.out.find("Reading fingerprint from dir: ./old\n   stripping common prefix: ./old\n"
                       "Reading fingerprint from dir: ./new\n   stripping common prefix: ./new\n{\n"),
            std::string::npos)
      << r.out;
}

// Only a.bin changes, from 200 to 80 bytes, so growth is 80 - 200 = -120 and one of the two old
// files is modified, 50.00%.
TEST(DiffE2E, NegativeGrowth) {
  TempDir dir;
  write_file(dir / "old/a.bin", std::string(200, 'x'));
  write_file(dir / "old/b.txt", "b");
  write_file(dir / "new/a.bin", std::string(80, 'x'));
  write_file(dir / "new/b.txt", "b");
  auto text = vorbix({"diff", "old", "new"}, dir.path());
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Gewijzigd: 1 (50.00%)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nGroei: -120 bytes\n\n"), std::string::npos) << text.out;
  auto json = vorbix({"diff", "-j", "old", "new"}, dir.path());
  ASSERT_EQ(json.status, 0) << json.err;
  // Looks at the raw text as well as the parsed value, because parsing would accept other spacing
  // or number notation.
  EXPECT_NE(json.out.find("\n  \"growth\": -120,\n"), std::string::npos) << json.out;
  EXPECT_EQ(json_of(json.out)["growth"], -120);
}

// With no old files there is nothing to divide by, and the percentages have to print as 0.00%. A
// side without records also gets no line about a common prefix.
TEST(DiffE2E, BothSidesEmpty) {
  auto text = vorbix({"--input-folder", kFx, "diff", "empty.csv", "empty.csv"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(after_header(text.out),
            "Reading fingerprint from CSV file: " + kFx + "/empty.csv\n"
            "Reading fingerprint from CSV file: " + kFx + "/empty.csv\n"
            "\nFingerprints vergeleken:\n"
            "Ongewijzigde bestanden: 0 (0.00%)\n"
            "Toegevoegd: 0 (0.00%)\n"
            "Verplaatst: 0 (0.00%)\n"
            "Verwijderd: 0 (0.00%)\n"
            "Gewijzigd: 0 (0.00%)\n"
            "Aantal oude bestanden: 0\n"
            "Aantal nieuwe bestanden: 0\n"
            "Groei: 0 bytes\n"
            "\n");

  // Two empty folders reach the same state by way of a walk. In the detailed form an empty list
  // prints as [] on one line.
  TempDir dir;
  make_dirs(dir / "a");
  make_dirs(dir / "b");
  auto full = vorbix({"diff", "-j", "-v", "a", "b"}, dir.path());
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(after_header(full.out),
            "Reading fingerprint from dir: ./a\n"
            "Reading fingerprint from dir: ./b\n"
            "{\n"
            "  \"added\": [],\n"
            "  \"growth\": 0,\n"
            "  \"modified\": [],\n"
            "  \"moved\": [],\n"
            "  \"new_count\": 0,\n"
            "  \"old_count\": 0,\n"
            "  \"removed\": []\n"
            "}\n");
}

// Empty files all have the same content hash, yet each has to be counted on its own. The
// percentage is of the old count and can pass 100: 3 added against 1 old file is 300.00%.
TEST(DiffE2E, SeveralNewEmptyFilesAreAllAdded) {
  TempDir dir;
  write_file(dir / "old/x.txt", "data");
  write_file(dir / "new/x.txt", "data");
  write_file(dir / "new/e1", "");
  write_file(dir / "new/e2", "");
  write_file(dir / "new/sub/e3", "");
  auto r = vorbix({"diff", "old", "new"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Ongewijzigde bestanden: 1 (100.00%)\nToegevoegd: 3 (300.00%)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Aantal nieuwe bestanden: 4\n"), std::string::npos) << r.out;

  // An old empty file that is gone pairs with one of them as moved.
  write_file(dir / "old/empty-old", "");
  auto full = vorbix({"diff", "old", "new", "-j", "-v"}, dir.path());
  ASSERT_EQ(full.status, 0) << full.err;
  const auto doc = json_of(full.out);
  EXPECT_EQ(doc["moved"].size(), 1u);
  EXPECT_EQ(doc["moved"][0][0], "empty-old");
  EXPECT_EQ(doc["added"].size(), 2u);
  EXPECT_EQ(doc["new_count"], 4);
  EXPECT_EQ(doc["old_count"], 2);
  // The test leaves open which of the three new empty files becomes the moved one. The moved
  // target and the two added paths are gathered and sorted, and together they must be exactly the
  // three. The slash sorts before letters, so /sub/e3 comes first.
  std::vector<std::string> news{doc["moved"][0][1]};
  for (const auto& a : doc["added"]) news.push_back(a);
  std::sort(news.begin(), news.end());
  EXPECT_EQ(news, (std::vector<std::string>{"/sub/e3", "e1", "e2"}));
}

// With a single record the common prefix is the whole path, file name included. Nothing is left on
// either side, so the two files match although their folders differ.
TEST(DiffE2E, SingleRecordSides) {
  auto r = vorbix({"--input-folder", kFx, "diff", "single_old.csv", "single_new.fp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_header(r.out),
            "Reading fingerprint from CSV file: " + kFx + "/single_old.csv\n"
            "   stripping common prefix: proj/sub/a.txt\n"
            "Reading fingerprint from fingerprint file: " + kFx + "/single_new.fp\n"
            "   stripping common prefix: other/deep/a.txt\n"
            "\nFingerprints vergeleken:\n"
            "Ongewijzigde bestanden: 1 (100.00%)\n"
            "Toegevoegd: 0 (0.00%)\n"
            "Verplaatst: 0 (0.00%)\n"
            "Verwijderd: 0 (0.00%)\n"
            "Gewijzigd: 0 (0.00%)\n"
            "Aantal oude bestanden: 1\n"
            "Aantal nieuwe bestanden: 1\n"
            "Groei: 0 bytes\n"
            "\n");
}

// Swapping the sides mirrors the result: added and removed change places, the moved pair is
// reversed, and growth goes from -370 to 370.
TEST(DiffE2E, FpAndCsvMixed) {
  auto r = vorbix({"--input-folder", kFx, "diff", "old.csv", "new.fp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_header(r.out),
            kFixtureReading + "\nFingerprints vergeleken:\n" + kFixtureReport + "\n");

  // The other way round: the fp file as the old side.
  auto back = vorbix({"--input-folder", kFx, "diff", "-j", "-v", "new.fp", "old.csv"});
  ASSERT_EQ(back.status, 0) << back.err;
  const auto doc = json_of(back.out);
  EXPECT_EQ(doc["growth"], 370);
  EXPECT_EQ(doc["moved"], nlohmann::json::parse(R"([["moved.txt", "/sub/d.txt"]])"));
  EXPECT_EQ(doc["added"], nlohmann::json::array({"/sub/e.txt"}));
  EXPECT_EQ(doc["removed"], nlohmann::json::array({"/sub/new.txt"}));
}

// One set of flags and the JSON form it has to give: full selects kFixtureFull, otherwise
// kFixtureSummary is expected.
struct FormCase {
  const char* name;
  std::vector<std::string> flags;
  bool full;
};

class ReportForm : public testing::TestWithParam<FormCase> {};

TEST_P(ReportForm, ChosenByJsonFlagAndVerbosity) {
  const auto& c = GetParam();
  std::vector<std::string> args{"--input-folder", kFx, "diff", "old.csv", "new.fp"};
  // The flags go after the two file arguments, so these cases also show that options are accepted
  // there.
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  auto r = vorbix(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(after_header(r.out), kFixtureReading + (c.full ? kFixtureFull : kFixtureSummary));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportForm,
    testing::Values(FormCase{"Json", {"-j"}, false}, FormCase{"JsonLong", {"--json"}, false},
                    FormCase{"JsonV", {"-j", "-v"}, true},
                    FormCase{"JsonVerbose", {"--json", "--verbose"}, true},
                    FormCase{"JsonVV", {"-j", "-vv"}, false},
                    FormCase{"JsonVVV", {"-j", "-v", "-v", "-v"}, false},
                    FormCase{"JsonQ", {"-j", "-q"}, false},
                    FormCase{"JsonQQQQ", {"-j", "-qqqq"}, false},
                    // -l asks for the paths: the full document at any verbosity.
                    FormCase{"JsonList", {"-j", "-l"}, true},
                    FormCase{"JsonListLong", {"--json", "--list"}, true},
                    FormCase{"JsonListV", {"-j", "-l", "-v"}, true},
                    FormCase{"JsonListVV", {"-j", "-l", "-vv"}, true},
                    FormCase{"JsonListQ", {"-l", "-j", "-q"}, true}),
    test::CaseName());

// The verbosity flag belongs to the whole program as well as the command: given ahead of diff it
// selects the same detailed form.
TEST(DiffE2E, VerboseBeforeTheCommandCounts) {
  auto r = vorbix({"-v", "--input-folder", kFx, "diff", "-j", "old.csv", "new.fp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_header(r.out), kFixtureReading + kFixtureFull);
}

TEST(DiffE2E, TextReportIgnoresVerbosity) {
  for (const char* flag : {"-v", "-vv", "-q"}) {
    auto r = vorbix({"--input-folder", kFx, "diff", flag, "old.csv", "new.fp"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_header(r.out),
              kFixtureReading + "\nFingerprints vergeleken:\n" + kFixtureReport + "\n")
        << flag;
  }
}

// --- -l: the changed files named after the eight lines ---------------------

TEST(DiffE2E, ListFollowsTheEightLinesInTheListsOrder) {
  for (const char* flag : {"-l", "--list"}) {
    auto r = vorbix({"--input-folder", kFx, "diff", flag, "old.csv", "new.fp"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(after_header(r.out), kFixtureReading + "\nFingerprints vergeleken:\n" + kFixtureReport +
                                       "   toegevoegd: /sub/new.txt\n"
                                       "   verplaatst: /sub/d.txt -> moved.txt\n"
                                       "   verwijderd: /sub/e.txt\n"
                                       "   gewijzigd: b.txt\n"
                                       "\n")
        << flag;
  }
}

struct ListCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> old_files, new_files;  // path, contents
  std::string lines;  // what -l adds after the eight lines
};

class ListedChanges : public testing::TestWithParam<ListCase> {};

// Each kind of change between two folders gives its line; without -l the
// report is the one the command always gave.
TEST_P(ListedChanges, OneLinePerChangedFile) {
  const auto& c = GetParam();
  TempDir dir;
  for (const auto& [side, files] : {std::pair{"old/", &c.old_files}, std::pair{"new/", &c.new_files}}) {
    write_file(dir / (std::string(side) + "keep.txt"), "same");
    write_file(dir / (std::string(side) + "also.txt"), "also the same");
    for (const auto& [path, contents] : *files) write_file(dir / (side + path), contents);
  }
  const auto plain = vorbix({"diff", "old", "new"}, dir.path());
  const auto listed = vorbix({"diff", "old", "new", "-l"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string report = after_header(plain.out);
  ASSERT_TRUE(report.ends_with(" bytes\n\n")) << report;
  EXPECT_EQ(after_header(listed.out), report.substr(0, report.size() - 1) + c.lines + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListedChanges,
    testing::Values(
        ListCase{"None", {}, {}, ""},
        ListCase{"Added", {}, {{"fresh.txt", "brand new"}}, "   toegevoegd: fresh.txt\n"},
        ListCase{"Moved",
                 {{"sub/move.txt", "moving content"}},
                 {{"other/moved.txt", "moving content"}},
                 "   verplaatst: /sub/move.txt -> /other/moved.txt\n"},
        ListCase{"Removed", {{"gone.txt", "bye bye"}}, {}, "   verwijderd: gone.txt\n"},
        ListCase{"Modified", {{"edit.txt", "before"}}, {{"edit.txt", "after!!!"}},
                 "   gewijzigd: edit.txt\n"},
        ListCase{"EveryKindInTheListsOrder",
                 {{"edit.txt", "before"}, {"gone.txt", "bye bye"}, {"sub/move.txt", "moving content"}},
                 {{"edit.txt", "after!!!"}, {"other/moved.txt", "moving content"},
                  {"fresh.txt", "brand new"}},
                 "   toegevoegd: fresh.txt\n"
                 "   verplaatst: /sub/move.txt -> /other/moved.txt\n"
                 "   verwijderd: gone.txt\n"
                 "   gewijzigd: edit.txt\n"}),
    test::CaseName());

// The options are accepted both with a separate value and with an equals sign. The new prefix /x/y
// differs from the proj that is really stripped, so any use of it would show in the output.
TEST(DiffE2E, PrefixOptionsHaveNoEffect) {
  auto plain = vorbix({"--input-folder", kFx, "diff", "-j", "-v", "old.csv", "new.fp"});
  auto with = vorbix({"--input-folder", kFx, "diff", "-j", "-v", "--old-prefix", "proj/",
                      "--new-prefix=/x/y", "old.csv", "new.fp"});
  ASSERT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(after_header(with.out), after_header(plain.out));
}

// Checked twice: the raw text shows that a quote becomes backslash quote and a backslash is
// doubled, and the parsed values show that a JSON reader gets the original names back.
TEST(DiffE2E, QuoteAndBackslashAreEscapedInJson) {
  auto r = vorbix({"--input-folder", kFx, "diff", "-j", "-v", "quote_old.csv", "quote_new.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_header(r.out),
            "Reading fingerprint from CSV file: " + kFx + "/quote_old.csv\n"
            "   stripping common prefix: proj\n"
            "Reading fingerprint from CSV file: " + kFx + "/quote_new.csv\n"
            "   stripping common prefix: proj\n"
            "{\n"
            "  \"added\": [\n"
            "    \"new \\\"one\\\" \\\\ here.txt\"\n"
            "  ],\n"
            "  \"growth\": -15,\n"
            "  \"modified\": [],\n"
            "  \"moved\": [],\n"
            "  \"new_count\": 2,\n"
            "  \"old_count\": 2,\n"
            "  \"removed\": [\n"
            "    \"we\\\"ird\\\\name.txt\"\n"
            "  ]\n"
            "}\n");
  const auto doc = json_of(r.out);
  EXPECT_EQ(doc["removed"][0], "we\"ird\\name.txt");
  EXPECT_EQ(doc["added"][0], "new \"one\" \\ here.txt");
}

// The two spellings of sub differ as text but name the same folder. Such a pair is reported while
// matching and then left out of the totals, so each side counts 1 although its CSV has two rows,
// and the one ordinary match is 100.00%.
TEST(DiffE2E, UnexpectedMatchIsReportedAndCountedNowhere) {
  TempDir dir;
  const std::string a(32, 'a'), b(32, 'b');
  write_file(dir / "old.csv", "folder,file,size,hash\nproj,a.txt,1," + a + "\nproj/./sub,b.txt,2," +
                                  b + "\n");
  write_file(dir / "new.csv",
             "folder,file,size,hash\nproj,a.txt,1," + a + "\nproj/sub,b.txt,2," + b + "\n");
  auto r = vorbix({"diff", "old.csv", "new.csv"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("   stripping common prefix: proj\n"
                       "   unexpected match: /./sub/b.txt with /sub/b.txt\n"
                       "\nFingerprints vergeleken:\n"
                       "Ongewijzigde bestanden: 1 (100.00%)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Aantal oude bestanden: 1\nAantal nieuwe bestanden: 1\n"),
            std::string::npos);
}

// Reading stops at the first failure: other.csv is missing too, but is never announced. The
// reading line is printed before the file is opened, so it shows even though the open fails.
TEST(DiffE2E, MissingFingerprintFails) {
  TempDir dir;
  auto r = vorbix({"diff", "missing.csv", "other.csv"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory\n");
  EXPECT_EQ(after_header(r.out), "Reading fingerprint from CSV file: ./missing.csv\n");
}

// The completely empty good.csv is the old side and must not be what fails; the error has to come
// from bad.csv, whose header lacks the hash column. No report may follow.
TEST(DiffE2E, BrokenCsvFailsWithTheReadersError) {
  TempDir dir;
  write_file(dir / "bad.csv", "folder,file,size\nproj,a,1\n");
  write_file(dir / "good.csv", "");
  auto r = vorbix({"diff", "good.csv", "bad.csv"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing field `hash`"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Fingerprints vergeleken"), std::string::npos);
}

TEST(DiffE2E, CommandLineErrors) {
  EXPECT_EQ(vorbix({"diff", "only-one"}).status, 2);
  EXPECT_EQ(vorbix({"diff", "a", "b", "-v", "-q"}).status, 2);
  EXPECT_EQ(vorbix({"diff", "a", "b", "--unknown"}).status, 2);
  auto help = vorbix({"help", "diff"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("vergelijk twee fingerprints"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("gebruik JSON voor het resultaat"), std::string::npos);
  EXPECT_NE(help.out.find("-l,--list"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("nieuwe fingerprint (optioneel een directory)"), std::string::npos);
}

// Two inventories large enough for the sides to be read and matched on two
// threads give the same report when no thread can be started.
TEST(DiffE2E, SameReportWithoutThreads) {
  TempDir dir;
  std::string old_csv = "folder,file,size,hash\n", new_csv = old_csv;
  for (int i = 0; i < 20000; ++i) {
    const std::string folder = "proj/d" + std::to_string(i % 37);
    const std::string file = "f" + std::to_string(i);
    // Pads to the 32 characters of a hash: for i = 12345 that is 26 zeros, the letter a and 5
    // digits. The number at the end makes each hash unique, so no two old files can be confused
    // when moves are paired.
    const std::string hash = std::string(31 - std::to_string(i).size(), '0') + "a" + std::to_string(i);
    old_csv += folder + "," + file + "," + std::to_string(i) + "," + hash + "\n";
    if (i % 10 == 1) continue;                                                    // removed
    // The moved row has size 1 instead of i, so pairing has to go by hash and not by size. A
    // modified row keeps its path and gets a hash that all modified rows share but no old row has.
    if (i % 10 == 2) new_csv += folder + ",moved-" + file + ",1," + hash + "\n";  // moved
    else if (i % 10 == 3) new_csv += folder + "," + file + ",2," + std::string(32, 'f') + "\n";
    else new_csv += folder + "," + file + "," + std::to_string(i) + "," + hash + "\n";
  }
  write_file(dir / "old.csv", old_csv);
  write_file(dir / "new.csv", new_csv);
  const std::vector<std::string> argv{VORBIX_BIN, "-v", "diff", "-j", "old.csv", "new.csv"};
  RunOptions options = in_dir(dir.path());
  options.env["VORBIX_HOST"] = std::nullopt;
  // This run has to come before the settings below are added, because both runs use the same
  // options object.
  const RunResult threaded = run(argv, options);
  options.env["LD_PRELOAD"] = VORBIX_VANISH_LIB;
  options.env["VORBIX_TEST_NO_THREADS"] = "1";
  // A std::string may not be built from a null pointer, so an unset variable becomes empty text.
  // Options already set are kept, and the extra one is appended after a colon; without it
  // AddressSanitizer would stop the program for not being loaded first.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  options.env["ASAN_OPTIONS"] = asan + ":verify_asan_link_order=0";  // the library comes first
  const RunResult alone = run(argv, options);
  ASSERT_EQ(threaded.status, 0) << threaded.err;
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(after_header(alone.out), after_header(threaded.out));
  EXPECT_EQ(alone.err, threaded.err);
  // Equal output alone could mean two equally wrong reports, so the counts are pinned too: one i
  // in ten is removed, one moved and one modified, 2000 each of 20000.
  const nlohmann::json doc = json_of(threaded.out);
  EXPECT_EQ(doc["old_count"], 20000);
  EXPECT_EQ(doc["moved"].size(), 2000u);
  EXPECT_EQ(doc["modified"].size(), 2000u);
  EXPECT_EQ(doc["removed"].size(), 2000u);
}

}  // namespace
}  // namespace vorbix::test
