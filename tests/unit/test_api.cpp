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
  // Compared as a whole list, so leaving it empty asserts that the error carries no cause.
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
              "Dossier 42\0 bestaat niet"s)),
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
  // The quote in the name is already escaped once in the compact text, so it shows whether quoting
  // that text again for the request keeps it intact.
  Announcement a = Announcement::create("pro\"j", "T", "2.0.5");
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
  // With an Expect header a client may hold the body back until the server tells it to continue,
  // which can cost a wait.
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_EQ(seen[0].body, R"({"bericht":)" + announcement::json_quote(text) +
                              R"(,"signature":"0a1b"})");
  // bericht, parsed as JSON, gives the announcement back.
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(Announcement::parse(body.at("bericht").get<std::string>()), a);
}

// text is optional so that an empty answer, as in the 201 row, stays distinct from a failed send.
struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::string content_type;
  std::optional<std::string> text;  // nullopt: "Failed to send announcement"
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnnouncementAnswer : public testing::TestWithParam<AnswerCase> {};

// Here the status decides, unlike in get_notaris_key: a 200 with an ERROR body is a success
// returned verbatim, while a 400 fails with a fixed message that does not pass on the service's
// text.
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
    EXPECT_TRUE(failure->causes.empty());
  }
}

// ISO-8859-1 is read as windows-1252, so byte 80 becomes the euro sign, U+20AC; under latin9 the
// same byte stays U+0080. In Utf16Be the units D83D DE00 form a surrogate pair: 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600, in UTF-8 F0 9F 98 80. The byte order mark in Utf16LeWithBom is not part
// of the text. Literals such as "a\xFF" "b" are split because a hex escape would otherwise take
// the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnnouncementAnswer,
    testing::Values(
        AnswerCase{"Created201Empty", 201, "", "", std::string()},
        AnswerCase{"Ok200AnyContent", 200, R"({"ERROR":"niet echt"})", "application/json",
                   std::string(R"({"ERROR":"niet echt"})")},
        AnswerCase{"BadRequest400", 400, R"({"ERROR":"Ongeldige handtekening"})",
                   "application/json", std::nullopt},
        AnswerCase{"ServerError500", 500, "kapot", "text/plain", std::nullopt},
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

// Answers are read up to kMaxBodyBytes; one byte more, or an answer that
// never ends, ends the exchange instead of filling the memory.
TEST(AnswerSize, UpToTheLimitIsReadBeyondItEndsTheExchange) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  // Spaces are white space to the JSON parser, so get_notaris_key reads them all and then reports
  // the end of input. That separates a body accepted in full from one refused for its size.
  const std::string at_limit(api::kMaxBodyBytes, ' ');
  struct Case {
    const char* name;
    std::string reply;
    RawServer::Then then;
    bool too_large;
  };
  // OneByteOver states its length up front, whereas NeverEnding has no Content-Length, so there
  // the limit can only work by counting bytes as they arrive.
  const std::vector<Case> cases = {
      {"AtTheLimit", head + "Content-Length: " + std::to_string(at_limit.size()) + "\r\n\r\n" + at_limit,
       RawServer::Then::kClose, false},
      {"OneByteOver",
       head + "Content-Length: " + std::to_string(at_limit.size() + 1) + "\r\n\r\n" + at_limit + " ",
       RawServer::Then::kClose, true},
      {"NeverEnding", head + "\r\n", RawServer::Then::kSendForever, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply, c.then);
    const auto data = failure_of([&] { api::get_notaris_key(server.url() + "api/v1/staging/1"); });
    ASSERT_TRUE(data);
    EXPECT_EQ(data->message, "error decoding response body");
    ASSERT_EQ(data->causes.size(), 1u);
    if (c.too_large) {
      EXPECT_EQ(data->causes[0], api::kBodyTooLarge);
    } else {
      EXPECT_TRUE(data->causes[0].starts_with(
          "syntax error while parsing value - unexpected end of input"))
          << data->causes[0];
    }

    std::string answer;
    const auto sent = failure_of(
        [&] { answer = api::send_announcement(server.url() + "api/v1/announce", "{}", "00"); });
    if (c.too_large) {
      ASSERT_TRUE(sent);
      // The size error is joined to the prefix here, while get_notaris_key reports it as a
      // separate cause.
      EXPECT_EQ(sent->message, std::string("Failed to read response: ") + api::kBodyTooLarge);
    } else {
      EXPECT_FALSE(sent) << sent->message;
      // A plain comparison keeps a mismatch from printing two strings of kMaxBodyBytes.
      EXPECT_TRUE(answer == at_limit);
    }
  }
}

TEST(SendAnnouncement, RequestBodyEscapesTheAnnouncement) {
  // Inside bericht each quote gains a backslash and each backslash is doubled, so the \" between x
  // and y becomes \\\".
  EXPECT_EQ(api::send_request_body("{\"A\":\"x\\\"y\"}", "ff"),
            R"({"bericht":"{\"A\":\"x\\\"y\"}","signature":"ff"})");
}

}  // namespace
}  // namespace vorbix
