// The deposit service client against scripted loopback servers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "announcement.hpp"
#include "api.hpp"
#include "util/error.hpp"
#include "support/loopback.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using namespace std::string_literals;
using test::RawServer;
using test::ScriptedServer;

// Runs the deposit service client against a loopback server that plays one prepared answer, then
// compares what the caller gets with what the server saw. Two tables carry the bulk: one feeds
// answer bodies to get_notaris_key, the other feeds status, content type and body to
// send_announcement. Calls that may throw go through failure_of, which turns an exception into a
// message with its causes, so both outcomes can be checked in line. Separate tests cover what a
// table row cannot express: a closed port, a self-signed certificate, a body cut short and an
// answer around the size limit.
struct Failure {
  std::string message;
  std::vector<std::string> causes;
};

// Gives nullopt when f returns normally. Only exceptions derived from std::exception are caught;
// anything else passes through to the test framework. The return value of f is dropped, so a
// result has to leave through a captured variable.
template <class F>
std::optional<Failure> failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // Failure owns its strings, so it can outlive e, which is destroyed when the handler ends.
    return Failure{message_of(e), causes_of(e)};
  }
  return std::nullopt;
}

// These are real line breaks. The raw literal in the Valid row holds a backslash and an n instead,
// which JSON decoding turns into the same breaks, so comparing KEY also checks that escapes are
// decoded.
const std::string kPem = "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n";

// response doubles as the switch between the two outcomes: when it holds a value, message and
// causes are not looked at.
struct DataCase {
  const char* name;
  int status;
  std::string body;
  // Expected: a response, or an error message with its causes.
  std::optional<api::MakeResponse> response;
  std::string message;
  std::vector<std::string> causes;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class DepositData : public testing::TestWithParam<DataCase> {};

TEST_P(DepositData, TheBodyDecidesWhateverTheStatus) {
  const auto& c = GetParam();
  ScriptedServer server({c.status, c.body, "application/json"});
  // url() already ends in a slash, so the path must go on without one to arrive as
  // "/api/v1/staging/123".
  const std::string url = server.url() + "api/v1/staging/123";
  std::optional<api::MakeResponse> got;
  const auto failure = failure_of([&] { got = api::get_notaris_key(url); });
  if (c.response) {
    // A failed ASSERT leaves the test body here, so the next line does not dereference an empty
    // got.
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(*got, *c.response);
  } else {
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->causes, c.causes);
  }
  // Checked after either outcome: a retry or a second fetch would break the count of one.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/staging/123");
  EXPECT_EQ(seen[0].body, "");
}

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

const std::string kDecoding = "error decoding response body";
// The cause when a body is well-formed JSON but fits neither the deposit data nor the ERROR form.
// A body that does not parse carries the parser's own text instead.
const std::string kNoVariant = "data did not match any variant of untagged enum GuardedResponse";

DataCase ok(const char* name, int status, std::string body, api::MakeResponse response) {
  return DataCase{name, status, std::move(body), std::move(response), "", {}};
}

// causes defaults to empty because an error text sent by the service stands alone, while a
// decoding failure also names its reason.
DataCase fails(const char* name, int status, std::string body, std::string message,
               std::vector<std::string> causes = {}) {
  return DataCase{name, status, std::move(body), std::nullopt, std::move(message),
                  std::move(causes)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepositData,
    testing::Values(
        ok("Valid", 200,
           R"({"DEPOT":"D-1","KEY":"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n","CERTIFICAAT":"C-9"})",
           {"D-1", kPem, "C-9"}),
        fails("ErrorWith404", 404, R"({"ERROR":"Dossier 123 is onbekend"})",
              "Dossier 123 is onbekend"),
        fails("ErrorWith200", 200, R"({"ERROR":"Dossier 123 is onbekend"})",
              "Dossier 123 is onbekend"),
        fails("ErrorTextVerbatim", 403, R"({"ERROR":"  regel 1\nregel 2 \u00e9 ","X":1})",
              "  regel 1\nregel 2 \xC3\xA9 "),
        ok("ValidWith500", 500, R"({"CERTIFICAAT":"C","KEY":"K","DEPOT":"D","other":[1]})",
           {"D", "K", "C"}),
        ok("AllFourMembersIsDepositData", 200,
           R"({"DEPOT":"D","KEY":"K","CERTIFICAAT":"C","ERROR":"ignored"})", {"D", "K", "C"}),
        fails("MissingCertificaat", 200, R"({"DEPOT":"D","KEY":"K"})", kDecoding, {kNoVariant}),
        fails("KeyIsANumber", 200, R"({"DEPOT":"D","KEY":5,"CERTIFICAAT":"C"})", kDecoding,
              {kNoVariant}),
        fails("ErrorIsANumber", 404, R"({"ERROR":404})", kDecoding, {kNoVariant}),
        fails("NotAnObject", 200, R"(["D","K","C"])", kDecoding, {kNoVariant}),
        fails("EmptyBody", 502, "", kDecoding,
              {"syntax error while parsing value - unexpected end of input; expected '[', "
               "'{', or a literal at line 1 column 0"}),
        fails("Html", 502, "<html>", kDecoding,
              {"syntax error while parsing value - invalid literal; last read: '<' at line 1 "
               "column 1"}),
        // Only white space may follow the object, also when a NUL comes first.
        fails("NulThenText", 200, R"({"DEPOT":"D","KEY":"K","CERTIFICAAT":"C"})"s + "\0 meer"s,
              kDecoding,
              {"syntax error while parsing value - unexpected NUL byte; expected end of input at "
               "line 1 column 42"}),
        fails("WhiteSpaceThenNul", 200, "{\"ERROR\":\"x\"}\n \0"s, kDecoding,
              {"syntax error while parsing value - unexpected NUL byte; expected end of input at "
               "line 2 column 2"}),
        fails("ErrorTextWithNul", 404, R"({"ERROR":"Dossier 42\u0000 bestaat niet"})",
              "Dossier 42\0 bestaat niet"s),
        // Nesting: up to 128 levels are read; the bracket that opens level
        // 129 stops the reader, wherever it stands and however deep the
        // rest would go.
        fails("NestedAtTheBound", 200, nested(128), kDecoding, {kNoVariant}),
        fails("NestedPastTheBound", 200, nested(129), kDecoding,
              {"nested deeper than 128 levels at line 1 column 129"}),
        fails("AMegabyteOfBrackets", 200, std::string(api::kMaxDataBytes, '['), kDecoding,
              {"nested deeper than 128 levels at line 1 column 129"}),
        fails("DeepInsideAnIgnoredMember", 200,
              R"({"DEPOT":"D","KEY":"K","CERTIFICAAT":"C",)" "\n" R"("x":)" + nested(128) + "}",
              kDecoding, {"nested deeper than 128 levels at line 2 column 132"}),
        fails("BracketsInStringsAreText", 404,
              R"({"ERROR":")" + std::string(200, '[') + R"(\"[{"})",
              std::string(200, '[') + "\"[{")),
    test::CaseName());

TEST(DepositData, NoServerIsTheClientsError) {
  // A port that was free a moment ago.
  std::string url;
  {
    // Built only to learn a port number. The inner block ends the server's life before the
    // request, so nothing listens there when the client connects.
    RawServer gone(std::string{});
    url = gone.url() + "api/v1/staging/1";
  }
  const auto failure = failure_of([&] { api::get_notaris_key(url); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "error sending request for url (" + url + ")");
  ASSERT_EQ(failure->causes.size(), 1u);
  // Only a fragment is compared, which leaves the transport layer room to add details such as host
  // or port.
  EXPECT_NE(failure->causes[0].find("Couldn't connect to server"), std::string::npos)
      << failure->causes[0];
}

// The time limit is the client's: a service that takes the connection and
// never answers ends both exchanges with the client's error once it is up
// (here a short one; the commands keep the 30 seconds of kTimeoutMs).
TEST(DepositData, AServiceThatNeverAnswersHitsTheTimeLimit) {
  RawServer silent(std::nullopt);
  const std::string url = silent.url() + "api/v1/staging/1";
  const auto get = failure_of([&] { api::get_notaris_key(url, 300); });
  const auto post = failure_of([&] { api::send_announcement(url, "{}", "00", 300); });
  for (const auto& failure : {get, post}) {
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "error sending request for url (" + url + ")");
    ASSERT_EQ(failure->causes.size(), 1u);
    EXPECT_EQ(failure->causes[0].rfind("Operation timed out after ", 0), 0u) << failure->causes[0];
  }
}

TEST(DepositData, AnUntrustedCertificateFails) {
  test::TempDir dir;
  // The subjectAltName matches the address and the dates are current, so the missing chain of
  // trust is the reason left for refusing the certificate. -nodes leaves the key without a
  // passphrase, so it can be loaded unattended.
  const auto r = test::sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "key.pem") +
                          " -out " + (dir / "cert.pem") +
                          " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
  ASSERT_EQ(r.status, 0) << r.err;
  // The answer is valid deposit data on purpose: a client that skipped the certificate check would
  // succeed and fail this test.
  ScriptedServer server({200, R"({"DEPOT":"D","KEY":"K","CERTIFICAAT":"C"})"}, dir / "cert.pem",
                        dir / "key.pem");
  const auto failure = failure_of([&] { api::get_notaris_key(server.url() + "api/v1/staging/1"); });
  ASSERT_TRUE(failure);
  ASSERT_EQ(failure->causes.size(), 1u);
  EXPECT_NE(failure->causes[0].find("SSL certificate problem"), std::string::npos)
      << failure->causes[0];
  // Verification fails during the TLS handshake, before an HTTP request is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(SendAnnouncement, PostsBerichtThenSignatureAsCompactJson) {
  ScriptedServer server({200, "Aanmelding ontvangen", "text/plain"});
  announcement::Announcement a = announcement::Announcement::create("pro\"j", "T", "2.0.5");
  a.KEY = "00ff";
  const std::string text = a.compact();
  const std::string answer =
      api::send_announcement(server.url() + "api/v1/announce", text, "0a1b");
  EXPECT_EQ(answer, "Aanmelding ontvangen");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/announce");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_EQ(seen[0].body, R"({"bericht":)" + announcement::json_quote(text) +
                              R"(,"signature":"0a1b"})");
  // bericht, parsed as JSON, gives the announcement back.
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(announcement::Announcement::parse(body.at("bericht").get<std::string>()), a);
}

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::string content_type;
  std::optional<std::string> text;  // nullopt: "Failed to send announcement"
  std::string cause = {};           // then its one cause
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class AnnouncementAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnnouncementAnswer, StatusAndCharset) {
  const auto& c = GetParam();
  ScriptedServer server({c.status, c.body, c.content_type});
  std::string got;
  const auto failure =
      failure_of([&] { got = api::send_announcement(server.url() + "api/v1/announce", "{}", "00"); });
  if (c.text) {
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(got, *c.text);
  } else {
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "Failed to send announcement");
    EXPECT_EQ(failure->causes, std::vector<std::string>{c.cause});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnnouncementAnswer,
    testing::Values(
        AnswerCase{"Created201Empty", 201, "", "", std::string()},
        AnswerCase{"Ok200AnyContent", 200, R"({"ERROR":"niet echt"})", "application/json",
                   std::string(R"({"ERROR":"niet echt"})")},
        // A refusal names the service's reason: its ERROR text, or else the
        // status and the start of the body; neither longer than kCauseBytes.
        AnswerCase{"BadRequest400", 400, R"({"ERROR":"Ongeldige handtekening"})",
                   "application/json", std::nullopt, "Ongeldige handtekening"},
        AnswerCase{"ServerError500", 500, "kapot", "text/plain", std::nullopt,
                   "status 500: kapot"},
        AnswerCase{"RefusedWithoutBody", 403, "", "", std::nullopt, "status 403"},
        AnswerCase{"ErrorThatIsNoString", 400, R"({"ERROR":5})", "application/json",
                   std::nullopt, R"(status 400: {"ERROR":5})"},
        AnswerCase{"LongErrorIsCut", 400, R"({"ERROR":")" + std::string(1000, 'x') + R"("})",
                   "application/json", std::nullopt, std::string(200, 'x') + "... (1000 bytes)"},
        AnswerCase{"LongBodyIsCutBetweenCharacters", 502, "a" + repeat("\xC3\xA9", 300),
                   "text/html", std::nullopt, "status 502: a" + repeat("\xC3\xA9", 99) + "... (601 bytes)"},
        AnswerCase{"BodyInItsCharset", 400, "caf\xE9", "text/plain; charset=ISO-8859-1",
                   std::nullopt, "status 400: caf\xC3\xA9"},
        AnswerCase{"DeepJsonIsShownAsText", 400, std::string(300, '['), "application/json",
                   std::nullopt, "status 400: " + std::string(200, '[') + "... (300 bytes)"},
        AnswerCase{"Latin1", 200, "caf\xE9 \x80", "text/plain; charset=ISO-8859-1",
                   std::string("caf\xC3\xA9 \xE2\x82\xAC")},
        AnswerCase{"QuotedUtf8", 200, "caf\xC3\xA9", "text/plain; charset=\"utf-8\"",
                   std::string("caf\xC3\xA9")},
        AnswerCase{"InvalidUtf8IsReplaced", 200, "a\xFF" "b", "text/plain",
                   std::string("a\xEF\xBF\xBD" "b")},
        AnswerCase{"NulKept", 200, "ontvangen\0referentie 42"s, "text/plain",
                   "ontvangen\0referentie 42"s},
        // Any character set the system's converter knows.
        AnswerCase{"Latin9", 200, "\xA4 \xBD", "text/plain; charset=ISO-8859-15",
                   std::string("\xE2\x82\xAC \xC5\x93")},
        AnswerCase{"Utf16LeWithBom", 200, "\xFF\xFEo\0k\0 \0\xAC\x20"s,
                   "text/plain; charset=utf-16le", std::string("ok \xE2\x82\xAC")},
        AnswerCase{"Utf16Be", 200, "\0o\0k\xD8\x3D\xDE\x00"s, "text/plain;charset=UTF-16BE",
                   std::string("ok\xF0\x9F\x98\x80")},
        AnswerCase{"ShiftJis", 200, "\x93\xFA\x96\x7B", "text/plain; charset=Shift_JIS",
                   std::string("\xE6\x97\xA5\xE6\x9C\xAC")},
        // What does not decode becomes U+FFFD, unit by unit.
        AnswerCase{"Utf16LoneSurrogate", 200, "a\0\x00\xDC" "b\0"s, "text/plain; charset=utf-16le",
                   std::string("a\xEF\xBF\xBD" "b")},
        AnswerCase{"Utf16OddByteAtTheEnd", 200, "a\0b"s, "text/plain; charset=utf-16le",
                   std::string("a\xEF\xBF\xBD")},
        AnswerCase{"Latin9HasNoUndecodableBytes", 200, "\x80", "text/plain; charset=latin9",
                   std::string("\xC2\x80")},
        AnswerCase{"Latin3UndefinedByte", 200, "a\xA5" "b", "text/plain; charset=iso-8859-3",
                   std::string("a\xEF\xBF\xBD" "b")},
        // A set the converter does not know, or a value that names none:
        // read as UTF-8.
        AnswerCase{"UnknownCharsetIsUtf8", 200, "caf\xC3\xA9 \xFF", "text/plain; charset=x-geen",
                   std::string("caf\xC3\xA9 \xEF\xBF\xBD")},
        AnswerCase{"ConverterFlagsAreNoCharset", 200, "caf\xC3\xA9",
                   "text/plain; charset=\"latin9//TRANSLIT\"", std::string("caf\xC3\xA9")}),
    test::CaseName());

TEST(SendAnnouncement, ABodyCutShortIsAReadFailure) {
  // The header promises 100 bytes and 11 are sent, so the text that did arrive must not pass for a
  // complete answer.
  RawServer server(std::string(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nonly a part"));
  const auto failure =
      failure_of([&] { api::send_announcement(server.url() + "api/v1/announce", "{}", "00"); });
  ASSERT_TRUE(failure);
  // The reason follows the prefix inside the message itself, which is why the list of causes stays
  // empty.
  EXPECT_TRUE(failure->message.starts_with("Failed to read response: ")) << failure->message;
  EXPECT_TRUE(failure->causes.empty());
}

TEST(SendAnnouncement, AnErrorStatusCutShortIsStillAFailedSend) {
  // Again fewer bytes than promised, but now with a 503: the status takes precedence over the read
  // failure.
  RawServer server(std::string(
      "HTTP/1.1 503 Busy\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nbusy"));
  const auto failure =
      failure_of([&] { api::send_announcement(server.url() + "api/v1/announce", "{}", "00"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "Failed to send announcement");
}

// Each answer is read up to its exchange's limit (the deposit data's
// kMaxDataBytes, the announcement's kMaxBodyBytes); one byte more, or an
// answer that never ends, ends the exchange instead of filling the memory.
TEST(AnswerSize, UpToTheLimitIsReadBeyondItEndsTheExchange) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  auto sized = [&](std::size_t n) {
    return head + "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, ' ');
  };
  enum Exchange { kData, kAnnounce };
  struct Case {
    const char* name;
    Exchange exchange;
    std::string reply;
    RawServer::Then then;
    bool too_large;
  };
  const std::vector<Case> cases = {
      {"DataAtItsLimit", kData, sized(api::kMaxDataBytes), RawServer::Then::kClose, false},
      {"DataOneByteOver", kData, sized(api::kMaxDataBytes + 1), RawServer::Then::kClose, true},
      {"DataNeverEnding", kData, head + "\r\n", RawServer::Then::kSendForever, true},
      {"AnswerAtItsLimit", kAnnounce, sized(api::kMaxBodyBytes), RawServer::Then::kClose, false},
      {"AnswerOneByteOver", kAnnounce, sized(api::kMaxBodyBytes + 1), RawServer::Then::kClose,
       true},
      {"AnswerNeverEnding", kAnnounce, head + "\r\n", RawServer::Then::kSendForever, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply, c.then);
    if (c.exchange == kData) {
      const auto data =
          failure_of([&] { api::get_notaris_key(server.url() + "api/v1/staging/1"); });
      ASSERT_TRUE(data);
      EXPECT_EQ(data->message, "error decoding response body");
      ASSERT_EQ(data->causes.size(), 1u);
      if (c.too_large) {
        EXPECT_EQ(data->causes[0], "response body larger than 1 MiB");
      } else {
        EXPECT_TRUE(data->causes[0].starts_with(
            "syntax error while parsing value - unexpected end of input"))
            << data->causes[0];
      }
      continue;
    }
    std::string answer;
    const auto sent = failure_of(
        [&] { answer = api::send_announcement(server.url() + "api/v1/announce", "{}", "00"); });
    if (c.too_large) {
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->message, "Failed to read response: response body larger than 64 MiB");
    } else {
      EXPECT_FALSE(sent) << sent->message;
      EXPECT_EQ(answer.size(), api::kMaxBodyBytes);
    }
  }
}

struct UrlCase {
  const char* name;
  std::string host;
  std::vector<std::string> segments;
  std::string url;      // empty: fails with
  std::string message;  // this message
  std::vector<std::string> causes = {};
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class ServiceUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ServiceUrl, HostParsedAndEachSegmentItsOwn) {
  const auto& c = GetParam();
  std::string got;
  const auto failure = failure_of([&] { got = api::service_url(c.host, c.segments); });
  if (!c.url.empty()) {
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(got, c.url);
  } else {
    ASSERT_TRUE(failure) << got;
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->causes, c.causes);
  }
}

const std::string kDepot = "https://depot.example.nl/";
const std::string kHttpsOnly =
    "HOST moet met https:// beginnen (http:// alleen voor localhost, 127.0.0.0/8 en [::1]): ";
const std::string kBadPart =
    "Ongeldig deel van de URL: '{}' (een deel mag niet leeg, \".\" of \"..\" zijn)";

UrlCase url(const char* name, std::string host, std::vector<std::string> segments,
            std::string expected) {
  return {name, std::move(host), std::move(segments), std::move(expected), ""};
}

UrlCase refused(const char* name, std::string host, std::vector<std::string> segments,
                std::string message, std::vector<std::string> causes = {}) {
  return {name, std::move(host), std::move(segments), "", std::move(message), std::move(causes)};
}

std::string bad_part(const std::string& segment) {
  std::string m = kBadPart;
  m.replace(m.find("{}"), 2, segment);
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceUrl,
    testing::Values(
        url("Plain", kDepot, {"staging", "123"}, kDepot + "api/v1/staging/123"),
        url("Announce", kDepot, {"announce"}, kDepot + "api/v1/announce"),
        // A deposit number is one segment whatever it holds (the parser
        // writes the hexadecimal digits of an escape in lower case).
        url("HashInNumber", kDepot, {"staging", "2027#001"}, kDepot + "api/v1/staging/2027%23001"),
        url("QuestionMarkInNumber", kDepot, {"staging", "a?b"}, kDepot + "api/v1/staging/a%3fb"),
        url("SlashInNumber", kDepot, {"staging", "a/b"}, kDepot + "api/v1/staging/a%2fb"),
        url("BlankInNumber", kDepot, {"staging", "a b"}, kDepot + "api/v1/staging/a%20b"),
        url("PercentInNumber", kDepot, {"staging", "%2e%2e"}, kDepot + "api/v1/staging/%252e%252e"),
        url("NonAsciiNumber", kDepot, {"staging", "caf\xC3\xA9"},
            kDepot + "api/v1/staging/caf%c3%a9"),
        url("DotsInANumber", kDepot, {"staging", "1.2..3"}, kDepot + "api/v1/staging/1.2..3"),
        refused("EmptyNumber", kDepot, {"staging", ""}, bad_part("")),
        refused("DotNumber", kDepot, {"staging", "."}, bad_part(".")),
        refused("DotDotNumber", kDepot, {"staging", ".."}, bad_part("..")),
        // HOST: the scheme in any case, a final "/" added, a path kept.
        url("UpperCaseScheme", "HTTPS://depot.example.nl/", {"announce"},
            kDepot + "api/v1/announce"),
        url("NoFinalSlash", "https://depot.example.nl", {"announce"}, kDepot + "api/v1/announce"),
        url("PathWithoutFinalSlash", "https://depot.example.nl/dienst", {"announce"},
            kDepot + "dienst/api/v1/announce"),
        url("Port", "https://depot.example.nl:8443/", {"announce"},
            "https://depot.example.nl:8443/api/v1/announce"),
        // http only for a loopback host, as the URL names it.
        url("HttpLocalhost", "http://localhost:8080/", {"announce"},
            "http://localhost:8080/api/v1/announce"),
        url("HttpLocalhostUpperCase", "HTTP://LOCALHOST/", {"announce"},
            "http://LOCALHOST/api/v1/announce"),
        url("Http127", "http://127.0.0.1:9/", {"announce"}, "http://127.0.0.1:9/api/v1/announce"),
        url("Http127Net", "http://127.255.0.9/", {"announce"}, "http://127.255.0.9/api/v1/announce"),
        url("HttpIpv6Loopback", "http://[::1]:9/", {"announce"}, "http://[::1]:9/api/v1/announce"),
        refused("HttpElsewhere", "http://depot.example.nl/", {"announce"},
                kHttpsOnly + "http://depot.example.nl/"),
        refused("HttpNameThatStartsLikeLoopback", "http://127.0.0.1.example.nl/", {"announce"},
                kHttpsOnly + "http://127.0.0.1.example.nl/"),
        refused("HttpLocalhostSubdomain", "http://localhost.example.nl/", {"announce"},
                kHttpsOnly + "http://localhost.example.nl/"),
        refused("Http128", "http://128.0.0.1/", {"announce"}, kHttpsOnly + "http://128.0.0.1/"),
        refused("HttpMappedIpv4", "http://[::ffff:127.0.0.1]/", {"announce"},
                kHttpsOnly + "http://[::ffff:127.0.0.1]/"),
        refused("OtherScheme", "ftp://depot.example.nl/", {"announce"},
                kHttpsOnly + "ftp://depot.example.nl/"),
        refused("NoScheme", "depot.example.nl/", {"announce"}, kHttpsOnly + "depot.example.nl/"),
        // What a base URL must not have; a password is never shown.
        refused("UserAndPassword", "https://licentiegever:geheim@depot.example.nl/", {"announce"},
                "HOST mag geen gebruikersnaam of wachtwoord bevatten: https://***@depot.example.nl/"),
        refused("EmptyUser", "https://@depot.example.nl/", {"announce"},
                "HOST mag geen gebruikersnaam of wachtwoord bevatten: https://***@depot.example.nl/"),
        refused("Query", "https://depot.example.nl/?x=1", {"announce"},
                "HOST mag geen query ('?') bevatten: https://depot.example.nl/?x=1"),
        refused("EmptyQuery", "https://depot.example.nl/?", {"announce"},
                "HOST mag geen query ('?') bevatten: https://depot.example.nl/?"),
        refused("Fragment", "https://depot.example.nl/#boven", {"announce"},
                "HOST mag geen fragment ('#') bevatten: https://depot.example.nl/#boven"),
        refused("BadPort", "https://depot.example.nl:99999/", {"announce"},
                "Ongeldige HOST: https://depot.example.nl:99999/",
                {"Port number was not a decimal number between 0 and 65535"}),
        refused("NoHost", "https://", {"announce"}, "Ongeldige HOST: https://",
                {"No host part in the URL"}),
        refused("BadPasswordNotShown", "https://u:geheim@depot example/", {"announce"},
                "Ongeldige HOST: https://***@depot example/", {"Bad hostname"})),
    test::CaseName());

TEST(ShownHost, HidesUserNameAndPasswordOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://depot.example.nl/", "https://depot.example.nl/"},
      {"https://u:p@depot.example.nl/x", "https://***@depot.example.nl/x"},
      {"HTTPS://u@depot.example.nl", "HTTPS://***@depot.example.nl"},
      {"https://a@b@depot.example.nl/", "https://***@depot.example.nl/"},
      {"https://depot.example.nl/pad@x?y@z#w@v", "https://depot.example.nl/pad@x?y@z#w@v"},
      {"u:p@depot.example.nl", "***@depot.example.nl"},
      {"", ""},
  };
  for (const auto& [host, shown] : cases) EXPECT_EQ(api::shown_host(host), shown) << host;
}

TEST(SendAnnouncement, RequestBodyEscapesTheAnnouncement) {
  // Inside bericht each quote gains a backslash and each backslash is doubled, so the \" between x
  // and y becomes \\\".
  EXPECT_EQ(api::send_request_body("{\"A\":\"x\\\"y\"}", "ff"),
            R"({"bericht":"{\"A\":\"x\\\"y\"}","signature":"ff"})");
}

}  // namespace
}  // namespace vorbix
