// The announcement record: file form, compact text, reading rules, time text
// and key unwrapping.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "announcement.hpp"
#include "util/platform.hpp"
#include "crypto/wrap.hpp"
#include "crypto/hex.hpp"
#include "support/testutil.hpp"

namespace vorbix::announcement {
namespace {

// Ends in a slash, so a fixture's file name can be appended as it is.
const std::string kFixtures = std::string(VORBIX_FIXTURES) + "/announcement/";

// The record of fixtures/announcement/made.json.
Announcement made() {
  Announcement a;
  a.BASE_NAME = "proj";
  a.CERTIFICAAT = "NOT-2025-01";
  a.CHECKSUM = "0cc175b9c0f1b6a831c399e269772661";
  a.DEPOT = "123";
  a.FILE_COUNT = 2;
  a.FINGERPRINT = "92eb5ffee6ae2fec3ad71c777531578f";
  a.KEY = "00ff10";
  a.TIME = "2025-05-04 14:03:27.123456 +02:00";
  a.VERSION = "2.0.5";
  a.PLATFORM = "linux x86_64";
  // SUSPECTS is not set, so the list stays empty and stands as [] in kMadeCompact.
  return a;
}

// Must agree with made() member for member. It is a single line, so a byte's offset plus one is
// its column, and the error cases cut and replace pieces of it by their exact text.
const std::string kMadeCompact =
    R"({"BASE_NAME":"proj","CERTIFICAAT":"NOT-2025-01","CHECKSUM":"0cc175b9c0f1b6a831c399e269772661",)"
    R"("DEPOT":"123","FILE_COUNT":2,"FINGERPRINT":"92eb5ffee6ae2fec3ad71c777531578f","KEY":"00ff10",)"
    R"("SUSPECTS":[],"TIME":"2025-05-04 14:03:27.123456 +02:00","VERSION":"2.0.5","PLATFORM":"linux x86_64"})";

std::string error_of(std::string_view text) {
  return test::error_of([&] { Announcement::parse(text); });
}

// Changes the first occurrence only, in its own copy of the text. A piece that is not there
// throws, since a case would otherwise run on the unaltered record and test nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  if (pos == std::string::npos) throw std::runtime_error("no " + from + " in the text");
  return text.replace(pos, from.size(), to);
}

// The 1-based column of the last byte of the first `token` after `after` in
// a one-line text.
std::size_t column_of(const std::string& text, const std::string& token, std::size_t after = 0) {
  // The offset counts from 0 and the size adds the token's length, which lands on the last byte
  // counted from 1. In {"A":1} the token 1 is found at offset 5, so its column is 6. The token
  // must occur at or after `after`.
  return text.find(token, after) + token.size();
}

TEST(Announcement, CreateFillsNameTimeVersionAndPlatformOnly) {
  const auto a = Announcement::create("proj", "T", "2.0.5");
  EXPECT_EQ(a.BASE_NAME, "proj");
  EXPECT_EQ(a.TIME, "T");
  EXPECT_EQ(a.VERSION, "2.0.5");
  EXPECT_EQ(a.PLATFORM, util::platform());
  // The literal pins the text itself, which the comparison with util::platform() alone would not
  // do. It holds on 64-bit x86 Linux.
  EXPECT_EQ(a.PLATFORM, "linux x86_64");
  EXPECT_EQ(a.FILE_COUNT, 0u);
  EXPECT_TRUE(a.SUSPECTS.empty());
  for (const auto* s : {&a.CERTIFICAAT, &a.CHECKSUM, &a.DEPOT, &a.FINGERPRINT, &a.KEY}) {
    EXPECT_EQ(*s, "");
  }
}

TEST(Announcement, FreshRecordIsWrittenWithEmptyTextsZeroCountAndEmptyList) {
  test::TempDir dir;
  Announcement::create("proj", "T", "2.0.5").write(dir / "a.json");
  // The member order is part of the file form: alphabetical, except that PLATFORM comes last,
  // after VERSION. An empty list stays on one line.
  EXPECT_EQ(test::read_file(dir / "a.json"),
            "{\n"
            "  \"BASE_NAME\": \"proj\",\n"
            "  \"CERTIFICAAT\": \"\",\n"
            "  \"CHECKSUM\": \"\",\n"
            "  \"DEPOT\": \"\",\n"
            "  \"FILE_COUNT\": 0,\n"
            "  \"FINGERPRINT\": \"\",\n"
            "  \"KEY\": \"\",\n"
            "  \"SUSPECTS\": [],\n"
            "  \"TIME\": \"T\",\n"
            "  \"VERSION\": \"2.0.5\",\n"
            "  \"PLATFORM\": \"linux x86_64\"\n"
            "}");
}

TEST(Announcement, WritesTheFixtureByteForByteWithoutFinalNewline) {
  test::TempDir dir;
  made().write(dir / "made.json");
  const std::string written = test::read_file(dir / "made.json");
  EXPECT_EQ(written, test::read_file(kFixtures + "made.json"));
  // Checked apart from the comparison above, which would also pass if both the fixture and the
  // written file ended in a newline.
  EXPECT_EQ(written.back(), '}');
}

TEST(Announcement, WriteTruncatesAnExistingFile) {
  test::TempDir dir;
  // Longer than the record, so that bytes left over from the old file would show behind the
  // closing brace.
  test::write_file(dir / "a.json", std::string(5000, 'x'));
  made().write(dir / "a.json");
  EXPECT_EQ(test::read_file(dir / "a.json"), made().pretty());
}

TEST(Announcement, NonEmptySuspectsLayout) {
  auto a = made();
  a.SUSPECTS = {"x.bin", "y"};
  const std::string pretty = a.pretty();
  // A filled list takes one line per element, indented by four spaces, unlike the empty list's []
  // on the member's own line.
  EXPECT_NE(pretty.find("  \"SUSPECTS\": [\n    \"x.bin\",\n    \"y\"\n  ],\n  \"TIME\""),
            std::string::npos)
      << pretty;
  EXPECT_NE(a.compact().find(R"("SUSPECTS":["x.bin","y"],"TIME")"), std::string::npos);
  EXPECT_EQ(Announcement::parse(pretty), a);
}

TEST(Announcement, CompactTextHasNoWhiteSpaceOutsideStrings) {
  EXPECT_EQ(made().compact(), kMadeCompact);
}

struct FileCase {
  const char* name;
  const char* file;
};

// GoogleTest finds this overload through the namespace of the parameter type, so it must stay
// beside the struct. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ReadFixture : public testing::TestWithParam<FileCase> {};

// Reordered, re-indented and extended files give the record as make wrote
// it, and so the same compact text.
TEST_P(ReadFixture, GivesTheSameRecordAndCompactText) {
  const auto a = Announcement::read(kFixtures + GetParam().file);
  EXPECT_EQ(a, made());
  // Extra members of the file must not come back here, and the order must be the record's own, not
  // the file's.
  EXPECT_EQ(a.compact(), kMadeCompact);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadFixture,
                         testing::Values(FileCase{"AsWritten", "made.json"},
                                         FileCase{"ReorderedWithExtraMembers", "reordered.json"}),
                         test::CaseName());

TEST(Announcement, MissingPlatformReadsAsUnknownAndIsWrittenSo) {
  const auto a = Announcement::read(kFixtures + "no_platform.json");
  EXPECT_EQ(Announcement::default_platform(), "Unknown");
  EXPECT_EQ(a.PLATFORM, "Unknown");
  // The closing brace is part of the searched text, which shows that the filled-in PLATFORM is
  // still the last member.
  EXPECT_NE(a.compact().find(R"("VERSION":"2.0.5","PLATFORM":"Unknown"})"), std::string::npos);
  test::TempDir dir;
  a.write(dir / "back.json");
  EXPECT_NE(test::read_file(dir / "back.json").find("\"PLATFORM\": \"Unknown\"\n}"),
            std::string::npos);
}

TEST(Announcement, MissingFileIsTheSystemsError) {
  EXPECT_THROW(
      {
        try {
          Announcement::read("/nonexistent/a.json");
        } catch (const std::system_error& e) {
          // An exact comparison: the message is the system's text alone, without the path or the
          // name of a call.
          EXPECT_STREQ(e.what(), "No such file or directory");
          // Thrown again so that EXPECT_THROW sees it; caught here for good, it would count as
          // nothing thrown.
          throw;
        }
      },
      std::system_error);
}

TEST(Announcement, EscapedAndNonAsciiTextsRoundTrip) {
  auto a = made();
  a.BASE_NAME = "a\"b\\c\nd\te\x01\x1f\x7f/\xC3\xA9\b\f\r";
  const std::string pretty = a.pretty();
  // The middle piece is an ordinary literal because a raw one cannot spell the bytes 0x7f, 0xC3
  // and 0xA9 by their codes.
  EXPECT_NE(pretty.find(R"("BASE_NAME": "a\"b\\c\nd\te\u0001\u001f)"
                        "\x7f/\xC3\xA9"
                        R"(\b\f\r",)"),
            std::string::npos)
      << pretty;
  EXPECT_EQ(Announcement::parse(pretty), a);
  EXPECT_EQ(Announcement::parse(a.compact()), a);
}

TEST(Announcement, LargestCountReads) {
  // 2^64 - 1, the largest 64-bit count. Read by way of a double it would be rounded; the next
  // number up is the CountTooLarge case.
  const auto a = Announcement::parse(
      replaced(kMadeCompact, "\"FILE_COUNT\":2", "\"FILE_COUNT\":18446744073709551615"));
  EXPECT_EQ(a.FILE_COUNT, 18446744073709551615u);
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ReadError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReadError, IsReportedWithLineAndColumn) {
  EXPECT_EQ(error_of(GetParam().text), GetParam().expected);
}

// Columns are computed from each altered text rather than written out, so they follow changes to
// kMadeCompact. The last case also reads a fixture while the list is being built.
std::vector<ErrorCase> error_cases() {
  const std::string v = kMadeCompact;
  std::vector<ErrorCase> cases;
  auto add = [&](const char* name, std::string text, std::string message, std::size_t column,
                 std::size_t line = 1) {
    cases.push_back({name, text, message + " at line " + std::to_string(line) + " column " +
                                     std::to_string(column)});
  };
  {
    auto t = replaced(v, R"("SUSPECTS":[],)", "");
    // A missing member is known only when the object closes, so the error stands at the final
    // brace, whose column is the text's size.
    add("MissingSuspects", t, "missing field `SUSPECTS`", t.size());
  }
  {
    auto t = replaced(v, R"("BASE_NAME":"proj",)", "");
    // With two members gone, the first in record order is named. The column is again the closing
    // brace: the size of t less the 15 bytes of the KEY member that is cut as well.
    add("MissingBaseNameIsReportedFirst", replaced(t, R"("KEY":"00ff10",)", ""),
        "missing field `BASE_NAME`", t.size() - std::string(R"("KEY":"00ff10",)").size());
  }
  {
    auto t = replaced(v, R"("SUSPECTS":[])", R"("SUSPECTS":null)");
    add("SuspectsNull", t, "invalid type: null, expected a sequence", column_of(t, "null"));
  }
  {
    auto t = replaced(v, R"("SUSPECTS":[])", R"("SUSPECTS":["a",1])");
    // The error stands at the element that does not fit, not at the end of the list.
    add("SuspectsWithNumber", t, "invalid type: integer `1`, expected a string",
        column_of(t, R"("a",1)"));
  }
  {
    auto t = replaced(v, R"("FILE_COUNT":2)", R"("FILE_COUNT":-1)");
    // A negative integer has the right type but is out of range, hence "invalid value" where the
    // other count cases say "invalid type".
    add("CountNegative", t, "invalid value: integer `-1`, expected u64", column_of(t, "-1"));
  }
  {
    auto t = replaced(v, R"("FILE_COUNT":2)", R"("FILE_COUNT":"2")");
    add("CountString", t, "invalid type: string \"2\", expected u64", column_of(t, R"(:"2")"));
  }
  {
    auto t = replaced(v, R"("FILE_COUNT":2)", R"("FILE_COUNT":2.0)");
    // A fraction is refused even when it is zero; 2.0 is not taken as 2.
    add("CountFloat", t, "invalid type: floating point `2.0`, expected u64", column_of(t, "2.0"));
  }
  {
    auto t = replaced(v, R"("FILE_COUNT":2)", R"("FILE_COUNT":18446744073709551616)");
    // One more than LargestCountReads accepts. The number no longer fits an unsigned 64-bit
    // integer, so it is reported as floating point.
    add("CountTooLarge", t, "invalid type: floating point `18446744073709551616`, expected u64",
        column_of(t, "18446744073709551616"));
  }
  {
    auto t = replaced(v, R"("DEPOT":"123")", R"("DEPOT":null)");
    add("TextNull", t, "invalid type: null, expected a string", column_of(t, "null"));
  }
  {
    auto t = replaced(v, R"("DEPOT":"123")", R"("DEPOT":123)");
    // The member's name is part of the token because the digits 123 also occur in TIME.
    add("TextNumber", t, "invalid type: integer `123`, expected a string",
        column_of(t, "DEPOT\":123"));
  }
  {
    auto t = replaced(v, R"("DEPOT":"123")", R"("DEPOT":["123"])");
    // A list is refused at its opening bracket, while a wrong scalar is reported at its last byte.
    add("TextList", t, "invalid type: sequence, expected a string", column_of(t, "DEPOT\":["));
  }
  {
    auto t = replaced(v, R"("CHECKSUM":)", R"("BASE_NAME":"again","CHECKSUM":)");
    // The first BASE_NAME starts at offset 1, so a search from offset 2 finds the second. The
    // error comes at the end of the repeated name, before its value.
    add("DuplicateBaseName", t, "duplicate field `BASE_NAME`",
        column_of(t, R"("BASE_NAME")", 2));
  }
  {
    // An ignored member may nest down to level 128 (the record is level
    // 1); the bracket that opens level 129 stops the reader, also in a text
    // that goes on far deeper. (The same member one level less deep reads:
    // Announcement.IgnoredMemberNestedToTheBoundReads.)
    const std::string deep = "\"X\":" + std::string(128, '[') + std::string(128, ']') + ",";
    auto t = replaced(v, R"("CHECKSUM":)", deep + R"("CHECKSUM":)");
    // The first bracket opens level 2, so the 128th opens level 129, and the column is that
    // bracket's.
    add("IgnoredMemberPastTheDepthBound", t, "nested deeper than 128 levels",
        column_of(t, "\"X\":") + 128);
    std::string members;
    for (int i = 0; i < 100000; ++i) members += "{\"a\":";
    auto objects = replaced(v, R"("CHECKSUM":)", "\"X\":" + members);
    // Each {"a": is five bytes and opens one level. After 127 of them the next brace opens level
    // 129, hence 127 * 5 + 1. The objects are never closed, so the depth error has to come before
    // the end of the text is reached.
    add("ObjectsFarPastTheDepthBound", objects, "nested deeper than 128 levels",
        column_of(objects, "\"X\":") + 127 * 5 + 1);
  }
  add("TopLevelList", "[]", "invalid type: sequence, expected struct Announcement", 1);
  add("TopLevelString", "\"x\"", "invalid type: string \"x\", expected struct Announcement", 3);
  {
    // Missing member in a pretty file: the closing brace is on line 12.
    std::string t = test::read_file(kFixtures + "made.json");
    t = replaced(t, "  \"KEY\": \"00ff10\",\n", "");
    add("MissingKeyMultiLine", t, "missing field `KEY`", 1, 12);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadError, testing::ValuesIn(error_cases()),
                         test::CaseName());

struct SyntaxCase {
  const char* name;
  std::string text;
  std::string position;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class SyntaxError : public testing::TestWithParam<SyntaxCase> {};

// The wording of syntax errors is the JSON reader's; the position is ours.
TEST_P(SyntaxError, EndsWithThePosition) {
  const std::string message = error_of(GetParam().text);
  EXPECT_TRUE(message.ends_with(GetParam().position)) << message;
  // The JSON library starts its messages with a tag of its own, which must not show in ours.
  EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyntaxError,
    testing::Values(
        SyntaxCase{"Empty", "", " at line 1 column 0"},
        SyntaxCase{"TrailingText", kMadeCompact + "\n x", " at line 2 column 2"},
        SyntaxCase{"SecondObject", kMadeCompact + "{}", " at line 1 column " +
                                                            std::to_string(kMadeCompact.size() + 1)},
        SyntaxCase{"Unterminated", "{\n  \"BASE_NAME\": \"p", " at line 2 column 17"},
        SyntaxCase{"BadLiteral", "{\"A\": nul}", " at line 1 column 10"},
        // The reader stops at a NUL as at the end of its input; what follows
        // the object is still only allowed to be white space.
        SyntaxCase{"NulThenText", kMadeCompact + std::string("\0 x", 3),
                   " at line 1 column " + std::to_string(kMadeCompact.size() + 1)},
        SyntaxCase{"WhiteSpaceThenNul", kMadeCompact + std::string("\n \0", 3),
                   " at line 2 column 2"}),
    test::CaseName());

TEST(Announcement, IgnoredMemberNestedToTheBoundReads) {
  // The 127 brackets open levels 2 to 128, exactly up to the bound; one more is the
  // IgnoredMemberPastTheDepthBound case.
  const std::string deep = "\"X\":" + std::string(127, '[') + std::string(127, ']') + ",";
  EXPECT_EQ(Announcement::parse(replaced(kMadeCompact, R"("CHECKSUM":)", deep + R"("CHECKSUM":)")),
            made());
}

TEST(Announcement, TrailingWhiteSpaceIsAccepted) {
  EXPECT_EQ(Announcement::parse(kMadeCompact + " \n\t\r\n"), made());
}

struct TimeCase {
  const char* name;
  // A POSIX zone text, whose sign is the reverse of the printed offset: XYZ-2 lies two hours east
  // and prints +02:00, ABC+3:30 prints -03:30.
  const char* tz;
  std::time_t seconds;
  // Printed with no digits, or with three, six or nine, the fewest that lose nothing: 5000 gives
  // .000005.
  long nanos;
  const char* expected;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TimeText : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeText, FormatsLocalTimeFractionAndOffset) {
  const auto& c = GetParam();
  const char* old = std::getenv("TZ");
  // Copied before TZ is set, because a later setenv may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("TZ", c.tz, 1);
  ::tzset();
  const std::string text = announcement::format_local_time({c.seconds, c.nanos});
  // An unset TZ is unset again rather than made empty, since the two can mean different zones. The
  // zone belongs to the whole process, so it is put back before the check.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(text, c.expected);
}

// 1746360207 is 2025-05-04 12:03:27 UTC.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeText,
    testing::Values(TimeCase{"WholeSeconds", "UTC0", 1746360207, 0, "2025-05-04 12:03:27 +00:00"},
                    TimeCase{"Millis", "XYZ-2", 1746360207, 123000000,
                             "2025-05-04 14:03:27.123 +02:00"},
                    TimeCase{"Micros", "XYZ-2", 1746360207, 123456000,
                             "2025-05-04 14:03:27.123456 +02:00"},
                    TimeCase{"Nanos", "XYZ-2", 1746360207, 123456789,
                             "2025-05-04 14:03:27.123456789 +02:00"},
                    TimeCase{"SmallFraction", "UTC0", 1746360207, 5000,
                             "2025-05-04 12:03:27.000005 +00:00"},
                    TimeCase{"NegativeOffset", "ABC+3:30", 1746360207, 0,
                             "2025-05-04 08:33:27 -03:30"},
                    TimeCase{"OffsetWithSeconds", "LMT-0:19:32", 1746360207, 0,
                             "2025-05-04 12:22:59 +00:19:32"}),
    test::CaseName());

TEST(Announcement, LocalTimeNowHasTheShape) {
  const std::string now = announcement::local_time_now();
  // YYYY-MM-DD HH:MM:SS, an optional fraction, then the offset.
  ASSERT_GE(now.size(), 26u) << now;
  // The fixed positions can be indexed because of the size check above: 19 characters of date and
  // time, a blank and six of offset make 26.
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[13], ':');
  // The last blank is the one before the offset, however many fraction digits precede it.
  const auto blank = now.rfind(' ');
  EXPECT_TRUE(now[blank + 1] == '+' || now[blank + 1] == '-') << now;
}

struct KeyCase {
  const char* name;
  const char* key;
  const char* expected;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class DecryptKeyDecoding : public testing::TestWithParam<KeyCase> {};

// Decoding fails before the private key is used: there is none here.
TEST_P(DecryptKeyDecoding, FailsWithTheDecoderMessage) {
  Announcement a;
  a.KEY = GetParam().key;
  try {
    a.decrypt_key(nullptr);
    // FAIL returns from the test without throwing, so the handler below does not catch it.
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), GetParam().expected);
  }
}

// The length is checked before the characters: 12g has both faults and reports the odd length.
// Positions count from 0, so the g in 12g4 is at 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecryptKeyDecoding,
    testing::Values(KeyCase{"OddLength", "abc", "Odd number of digits"},
                    KeyCase{"OddLengthWithBadCharacter", "12g", "Odd number of digits"},
                    KeyCase{"BadCharacter", "12g4", "Invalid character 'g' at position 2"}),
    test::CaseName());

// Lets unique_ptr free the key on every way out of a test, also when an ASSERT returns early.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

TEST(Announcement, DecryptKeyUnwrapsAnUppercaseKey) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pair(EVP_RSA_gen(2048));
  ASSERT_TRUE(pair);
  std::vector<std::uint8_t> session(32);
  // The values run from 0 to 217 without wrapping and are all different, so a shifted or shortened
  // key would not compare equal.
  for (std::size_t i = 0; i < session.size(); ++i) session[i] = static_cast<std::uint8_t>(i * 7);
  const auto wrapped = crypto::encrypt::encrypt_data(pair.get(), session);
  Announcement a;
  a.KEY = crypto::hex::encode(wrapped);
  // The hex decoder must take capital letters too. The cast to unsigned char keeps toupper's
  // argument within its allowed range.
  for (char& c : a.KEY) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto key = a.decrypt_key(pair.get());
  EXPECT_EQ(std::vector<std::uint8_t>(key.span().begin(), key.span().end()), session);

  // Another notary's key fails with OpenSSL's error.
  std::unique_ptr<EVP_PKEY, PkeyFree> other(EVP_RSA_gen(2048));
  EXPECT_ANY_THROW(a.decrypt_key(other.get()));
}

}  // namespace
}  // namespace vorbix::announcement
