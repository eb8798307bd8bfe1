/*
 * Checks how file lists are written as CSV and read back from CSV and fp files, down to exact
 * bytes, error texts and printed lines. Several tests run a table of named cases through one
 * temporary folder, overwriting the same file for each case. Records written by write_file_list
 * come back through read_csv, Python's csv module gives a second opinion, and read_csv by path is
 * in turn the yardstick for the overload that takes an open file. The fp readers print through the
 * shared `console`, so standard output must be captured before the call and fetched after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "inventory/csv.hpp"
#include "diff/source.hpp"
#include "inventory/fp.hpp"
#include "ui/reporter.hpp"
#include "support/testutil.hpp"

namespace vorbix::inventory {
namespace {

using test::TempDir;
using testing::HasSubstr;

// Lines reported as the program reports them: to standard output, which the
// tests capture.
ui::StdoutReporter console;

// Other cases use a plain "h" as the hash: the CSV code takes that column as text and does not
// check its form.
const std::string kHash = "0123456789abcdef0123456789abcdef";

TEST(WriteFileList, ExactBytes) {
  struct Case {
    const char* name;
    std::vector<Stats> records;
    std::string expected;
  };
  // An empty list gives an empty file, without even the header. A comma, a quote or a line break
  // puts a field in quotes, and a quote inside is doubled: say "hi" becomes "say ""hi""".
  // Backslashes and outer blanks need no quotes. 18446744073709551615 is the largest value of 64
  // bits.
  const std::vector<Case> cases = {
      {"Empty", {}, ""},
      {"Plain", {{"proj/sub", "a.txt", 12, kHash}}, "folder,file,size,hash\nproj/sub,a.txt,12," + kHash + "\n"},
      {"ZeroAndMax",
       {{"p", "z", 0, "h"}, {"p", "m", 18446744073709551615ull, "h"}},
       "folder,file,size,hash\np,z,0,h\np,m,18446744073709551615,h\n"},
      {"Comma", {{"p", "a,b", 1, "h"}}, "folder,file,size,hash\np,\"a,b\",1,h\n"},
      {"Quote", {{"p", "say \"hi\"", 1, "h"}}, "folder,file,size,hash\np,\"say \"\"hi\"\"\",1,h\n"},
      {"LineBreaks", {{"p", "a\nb\rc", 1, "h"}}, "folder,file,size,hash\np,\"a\nb\rc\",1,h\n"},
      {"BackslashAndSpaceUnquoted", {{"p\\q", " x ", 1, "h"}}, "folder,file,size,hash\np\\q, x ,1,h\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is written again for each case, and some lists are shorter than the one
    // before, so bytes left over from a longer list would show.
    write_file_list(dir / "out.csv", c.records);
    EXPECT_EQ(test::read_file(dir / "out.csv"), c.expected);
    EXPECT_EQ(format_file_list(c.records), c.expected);
    // The round trip: quoting may not change a field, and the empty file must read as no records.
    EXPECT_EQ(read_csv(dir / "out.csv"), c.records);
  }
}

// Python's csv module reads what we write back to the same fields.
TEST(WriteFileList, PythonCsvReadsItBack) {
  TempDir dir;
  const std::vector<Stats> records = {{"proj", "plain.txt", 1, kHash},
                                      {"proj/a,b", "q\"uote", 22, kHash},
                                      {"proj", "multi\nline", 333, kHash},
                                      {"proj", "ünï cödé \\ x", 4444, kHash}};
  write_file_list(dir / "f.csv", records);
  // newline='' hands the line breaks to the csv module unchanged; Python would otherwise translate
  // them first. repr() makes them visible, and it also prints the one backslash in a name as two,
  // which are four in the C++ text below.
  const auto r = test::run({"python3", "-c",
                            "import csv,sys\n"
                            "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8')):\n"
                            "    print(repr(row))\n",
                            dir / "f.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "['folder', 'file', 'size', 'hash']\n"
            "['proj', 'plain.txt', '1', '" + kHash + "']\n"
            "['proj/a,b', 'q\"uote', '22', '" + kHash + "']\n"
            "['proj', 'multi\\nline', '333', '" + kHash + "']\n"
            "['proj', 'ünï cödé \\\\ x', '4444', '" + kHash + "']\n");
}

TEST(ReadCsv, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Stats> expected;
  };
  // Columns are found by their names in the header, not by position. Lines may end in "\n", "\r\n"
  // or a lone "\r", and the last one in nothing. A size may carry a plus or be hexadecimal, 0x10
  // giving 16. Text fields keep their blanks.
  const std::vector<Case> cases = {
      {"EmptyFile", "", {}},
      {"HeaderOnly", "folder,file,size,hash\n", {}},
      {"ReorderedColumns", "hash,size,file,folder\nh,5,f,d\n", {{"d", "f", 5, "h"}}},
      {"ExtraColumnIgnored", "folder,x,file,size,hash\nd,zz,f,5,h\n", {{"d", "f", 5, "h"}}},
      {"CrLf", "folder,file,size,hash\r\nd,f,5,h\r\nd,g,6,h\r\n", {{"d", "f", 5, "h"}, {"d", "g", 6, "h"}}},
      {"CrOnly", "folder,file,size,hash\rd,f,5,h\r", {{"d", "f", 5, "h"}}},
      {"NoFinalNewline", "folder,file,size,hash\nd,f,5,h", {{"d", "f", 5, "h"}}},
      {"HexAndPlus", "folder,file,size,hash\nd,f,0x10,h\nd,g,+7,h\n", {{"d", "f", 16, "h"}, {"d", "g", 7, "h"}}},
      {"QuotedFields", "folder,file,size,hash\n\"d,1\",\"a\"\"b\",5,h\n", {{"d,1", "a\"b", 5, "h"}}},
      {"NoTrimming", "folder,file,size,hash\n d , f ,5, h \n", {{" d ", " f ", 5, " h "}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "in.csv", c.text);
    EXPECT_EQ(read_csv(dir / "in.csv"), c.expected);
  }
}

TEST(ReadCsv, ErrorsNameRecordLineAndField) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> parts;  // each must appear in the message
  };
  // Records count from 1 without the header, lines from 1 with it, and fields from 0, so the size
  // is field 2. The byte is the offset at which the record starts: the header and its line end
  // take 22 bytes, so the first record is at byte 22. 18446744073709551616 is one more than 64
  // bits can hold, and an empty size is an error, not zero.
  const std::vector<Case> cases = {
      {"MissingHashColumn", "folder,file,size\nd,f,5\n", {"record 1", "line: 2", "missing field `hash`"}},
      {"DuplicateColumn", "folder,file,size,hash,folder\nd,f,5,h,e\n", {"duplicate field `folder`"}},
      {"SpaceInSize", "folder,file,size,hash\nd,f, 12,h\n", {"record 1", "byte: 22", "field 2", "' 12'"}},
      {"NegativeSize", "folder,file,size,hash\nd,f,-1,h\n", {"field 2"}},
      {"EmptySize", "folder,file,size,hash\nd,f,,h\n", {"field 2"}},
      {"TooBig", "folder,file,size,hash\nd,f,18446744073709551616,h\n", {"field 2"}},
      {"FieldCount", "folder,file,size,hash\nd,f,5,h\nd,f,5\n", {"record 2", "line: 3", "3 fields"}},
      {"InvalidUtf8", "folder,file,size,hash\nd,f\xff,5,h\n", {"record 1", "field 1", "utf-8"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "in.csv", c.text);
    try {
      read_csv(dir / "in.csv");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      for (const auto& part : c.parts) EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
  // A file that cannot be opened gives std::system_error, while bad content gives Error.
  EXPECT_THROW(read_csv(dir / "missing.csv"), std::system_error);
}

// The reader takes its input in pieces of 256 KiB: a record, a quoted field,
// a doubled quote or a "\r\n" split between two pieces reads as a whole, and
// the line and byte counts of an error stay exact. The padding moves the
// split through every byte of the awkward records.
TEST(ReadCsv, RecordsAcrossTheReadBuffer) {
  // Has to match the reader's own piece size; with another value the split would miss the awkward
  // records.
  constexpr std::size_t kPiece = 256 * 1024;
  // These are 52 bytes with seven line ends: two in each of the first two records, two empty lines
  // and the last one. They make three records, since an empty line counts as a line but gives no
  // record.
  const std::string awkward =
      "\"q\"\"uo\r\nted\",f,2,h\r\n"  // a doubled quote and a line break inside quotes
      "\"lone\rcr\",g,3,h\r"          // a lone "\r" inside quotes and as the line end
      "\r\n\n"                         // empty lines
      "r,s,0x10,\"h\"\n";
  TempDir dir;
  // At 0 the awkward records open the second piece, and at 52 they just fill the end of the first,
  // which makes 53 positions of the split.
  for (std::size_t pad = 0; pad <= awkward.size(); ++pad) {
    SCOPED_TRACE(pad);
    std::string text = "folder,file,size,hash\n";
    std::vector<Stats> want;
    std::uint64_t line = 2;
    // A filler record is 17 bytes, so the header's 22 bytes and 15408 of these make 261958, which
    // is 186 short of the piece. The margin of 200 leaves room for the padding record; without it
    // the unsigned subtraction below could wrap around.
    while (text.size() < kPiece - 200) {
      text += "f,0123456789,1,h\n";
      want.push_back({"f", "0123456789", 1, "h"});
      ++line;
    }
    // The awkward records start `pad` bytes before the end of the first piece.
    const std::string padding(kPiece - pad - text.size() - 7, 'x');
    // The 7 taken off above are the "p," and ",1,h\n" around the padding. With 186 bytes to fill,
    // it is 179 long when pad is 0 and 127 when pad is 52.
    text += "p," + padding + ",1,h\n";
    want.push_back({"p", padding, 1, "h"});
    ++line;
    const std::size_t awkward_at = text.size();
    text += awkward;
    // A lone "\r" counts as a line end, also inside quotes, and a "\r\n" counts once even when the
    // split falls between its two bytes.
    line += 7;
    want.push_back({"q\"uo\r\nted", "f", 2, "h"});
    want.push_back({"lone\rcr", "g", 3, "h"});
    want.push_back({"r", "s", 16, "h"});
    // Guards the arithmetic above: with the records misplaced, the rest could pass without testing
    // the split.
    ASSERT_EQ(awkward_at, kPiece - pad);

    test::write_file(dir / "in.csv", text);
    EXPECT_EQ(read_csv(dir / "in.csv"), want);

    const std::size_t bad_at = text.size();
    test::write_file(dir / "in.csv", text + "bad,x,nope,h\n");
    try {
      read_csv(dir / "in.csv");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("CSV error: record {} (line: {}, byte: {}): field 2 (size): invalid "
                            "number 'nope'",
                            want.size() + 1, line, bad_at));
    }
  }
}

// Read from an open file with its bytes handed over as they are read: every
// byte of the file comes out once, in order, also when the records go wrong
// early in a file larger than one read; the records and errors are those of
// the reader by path.
TEST(ReadCsv, HandsOverEveryByteOfTheFile) {
  std::string big = "folder,file,size,hash\n";
  while (big.size() < 600 * 1024) big += "f,0123456789,1,h\n";
  // `big` is just over 600 KiB, more than two pieces. In the cases that fail early nearly all of
  // it is still to come, which shows that the bytes keep flowing after the records have failed.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"Records", "folder,file,size,hash\nd,f,5,h\n"},
      {"Empty", ""},
      {"LargerThanOneRead", big},
      {"ErrorInTheFirstRead", "folder,file,size,hash\nd,f,nope,h\n" + big},
      {"ErrorInTheLastRead", big + "d,f,nope,h\n"},
      {"FieldCountEarly", "folder,file,size,hash\nd,f,5\n" + big},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "in.csv", c.text);
    std::string want_error;
    std::vector<Stats> want;
    // The reader by path sets the expectation, either records or an error text; the text stays
    // empty on success.
    try {
      want = read_csv(dir / "in.csv");
    } catch (const Error& e) {
      want_error = e.what();
    }
    const util::Fd fd = util::open_read(dir / "in.csv");
    ASSERT_TRUE(fd);
    std::vector<Stats> got;
    std::string bytes, error;
    try {
      // The first function takes each record, the second the raw bytes. Their targets live outside
      // the try, so what arrived before an error can still be checked.
      read_csv(
          fd.get(), [&](const inventory::RecordView& r) { got.push_back(inventory::to_stats(r)); },
          [&](std::span<const std::uint8_t> b) { bytes.append(b.begin(), b.end()); });
    } catch (const Error& e) {
      error = e.what();
    }
    // Compared as a bool because EXPECT_EQ would print both texts on a failure, and some are over
    // 600 KiB.
    EXPECT_TRUE(bytes == c.text) << bytes.size() << " of " << c.text.size() << " bytes";
    EXPECT_EQ(error, want_error);
    // After an error the reader by path has returned no list, while `got` may hold the records
    // before it, so the two are comparable only on success.
    if (want_error.empty()) {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ReadFp, Lines) {
  // In these inputs a line is a depth, a hash, two fields that leave no trace in the records, a
  // size and a name. The lines with the all-zero hash name a folder, which is kept for its depth
  // and gives no record; the others are files, placed in the folders kept for the depths above
  // them.
  const std::string z(32, '0');
  const std::string h = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Stats> expected;
    std::string out;
  };
  // A file at depth n joins the first n folder positions with '/', unset ones being empty: depth 2
  // with none set gives "/", and depth 20 gives 19 slashes. Folders fit at depths 0 to 19, so a
  // folder at 20 or a file at 21 is malformed, but a file at 20 is not. Here 0x5 and -1 count as
  // 0, whereas the CSV reader takes hexadecimal. One string is split before its c, because "\x83c"
  // would be read as a single escape.
  const std::vector<Case> cases = {
      {"FoldersAndFiles",
       "% comment\n\n0 " + z + " x x 0 proj\n1 " + h + " x x 12 a.txt\n1 " + z + " x x 0 sub\n2 " + h +
           " x x 7 b.txt\n",
       {{"proj", "a.txt", 12, h}, {"proj/sub", "b.txt", 7, h}},
       ""},
      {"LaterFolderLineReplacesOnlyItsDepth",
       "0 " + z + " x x 0 p\n1 " + z + " x x 0 one\n2 " + h + " x x 1 f\n1 " + z +
           " x x 0 two\n2 " + h + " x x 1 g\n",
       {{"p/one", "f", 1, h}, {"p/two", "g", 1, h}},
       ""},
      {"DepthZeroFileHasEmptyFolder", "0 " + h + " x x 3 top.txt\n", {{"", "top.txt", 3, h}}, ""},
      {"MalformedLineSkipped",
       "1 " + h + " x x 5\n0 " + h + " x x 3 ok\n   \n",
       {{"", "ok", 3, h}},
       "Malformed line: 1 " + h + " x x 5\nMalformed line:    \n"},
      {"BackslashesLeaveFolderNamesOnly",
       "0 " + z + " x x 0 my\\dir\\\n1 " + h + " x x 2 a\\b\n",
       {{"mydir", "a\\b", 2, h}},
       ""},
      {"NameTokensJoinedWithOneSpace", "0 " + h + " x x 3 a \t  b\xe2\x80\x83" "c\r\n", {{"", "a b c", 3, h}}, ""},
      {"NumbersThatAreNotNumbersCountAsZero",
       "+0 " + h + " x x 0x5 a\n-1 " + h + " x x +9 b\n",
       {{"", "a", 0, h}, {"", "b", 9, h}},
       ""},
      {"UnsetFolderPositionsAreEmpty", "2 " + h + " x x 1 f\n", {{"/", "f", 1, h}}, ""},
      {"DepthOutsideTheTable",
       "20 " + z + " x x 0 deep\n21 " + h + " x x 1 f\n20 " + h + " x x 1 g\n",
       {{"///////////////////", "g", 1, h}},
       "Malformed line: 20 " + z + " x x 0 deep\nMalformed line: 21 " + h + " x x 1 f\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "in.fp", c.text);
    testing::internal::CaptureStdout();
    std::vector<Stats> got;
    try {
      got = inventory::_read_fingerprint(dir / "in.fp", console);
    } catch (...) {
      // GoogleTest allows one capture of standard output at a time, so this one is ended before
      // the exception leaves; the next CaptureStdout() would otherwise abort the run.
      testing::internal::GetCapturedStdout();
      throw;
    }
    // A malformed line is printed as it stands and the read goes on. Comments and empty lines pass
    // silently, but a line of blanks is malformed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(got, c.expected);
  }
}

// Any line that is not UTF-8 ends the read, whatever kind of line it is, and
// no partial list comes back.
TEST(ReadFp, InvalidUtf8FailsTheRead) {
  const std::string good = "0 " + std::string(32, '1') + " x x 1 a\n";
  struct Case {
    const char* name;
    std::string line;
  };
  // 0xFF never occurs in UTF-8, 0xC3 needs a continuation byte where "(" follows, and 0xE2 0x82
  // are only the first two bytes of three.
  const std::vector<Case> cases = {
      {"FileLine", "0 " + std::string(32, '1') + " x x 1 a\xff\n"},
      {"CommentLine", "% gemaakt door \xff\xfe\n"},
      {"CommentWithACutSequence", "%\xc3(\n"},
      {"MalformedLine", "1 2 \xe2\x82\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid line in front gives the reader a record it must not return, and the one behind
    // must not let the read carry on.
    test::write_file(dir / "bad.fp", good + c.line + good);
    testing::internal::CaptureStdout();
    try {
      inventory::_read_fingerprint(dir / "bad.fp", console);
      ADD_FAILURE() << "the read went on";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "stream did not contain valid UTF-8");
    }
    // Nothing is printed even for the malformed line: its bytes are refused before its form is
    // reported.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_THROW(inventory::_read_fingerprint(dir / "missing.fp", console), std::system_error);
}

TEST(ReadFingerprint, ChoosesTheReader) {
  TempDir dir;
  const std::string h(32, 'a');
  test::write_file(dir / "x.fp", "0 " + h + " x x 1 a\n");
  test::write_file(dir / "x.FP", "folder,file,size,hash\nd,f,1," + h + "\n");
  test::write_file(dir / "x.txt", "folder,file,size,hash\nd,f,1," + h + "\n");
  test::write_file(dir / "folder.fp/in.txt", "abc");
  // A name that is only ".fp" has no extension, so it is read as CSV, as is x.FP, because the
  // extension is compared with its case.
  test::write_file(dir / ".fp", "folder,file,size,hash\nd,f,1," + h + "\n");
  struct Case {
    std::string path;
    std::string line;
    std::size_t count;
  };
  // A folder is recognised whatever its extension, so folder.fp is walked rather than parsed and
  // gives one record for the file in it.
  for (const auto& c : std::vector<Case>{
           {dir / "x.fp", "Reading fingerprint from fingerprint file: " + (dir / "x.fp") + "\n", 1},
           {dir / "x.FP", "Reading fingerprint from CSV file: " + (dir / "x.FP") + "\n", 1},
           {dir / "x.txt", "Reading fingerprint from CSV file: " + (dir / "x.txt") + "\n", 1},
           {dir / ".fp", "Reading fingerprint from CSV file: " + (dir / ".fp") + "\n", 1},
           {dir / "folder.fp", "Reading fingerprint from dir: " + (dir / "folder.fp") + "\n", 1}}) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStdout();
    const auto got = diff::read_fingerprint(c.path, console);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(got.size(), c.count);
  }
  // A missing path is taken for a CSV file, and the line is printed before the opening fails, so
  // it appears although nothing was read.
  testing::internal::CaptureStdout();
  EXPECT_THROW(diff::read_fingerprint(dir / "missing", console), std::system_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Reading fingerprint from CSV file: " + (dir / "missing") + "\n");
}

}  // namespace
}  // namespace vorbix::inventory
