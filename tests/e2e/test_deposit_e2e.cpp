// The deposit as the licensor runs it: `vorbix make` and `vorbix send`
// against a real vorbix-depot process on loopback, and against scripted
// loopback servers for the answers a good service does not give. Outside
// checks use independent peers: openssl for OAEP and PSS, zipinfo and
// unzip for the archive, md5sum for the checksums.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "announcement.hpp"
#include "support/e2e.hpp"
#include "support/loopback.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using json = nlohmann::json;
using test::RunResult;
using test::ScriptedServer;
using test::TempDir;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using test::quote;

std::string md5_of(const std::string& path) {
  return test::sh("md5sum " + quote(path) + " | cut -c1-32").out.substr(0, 32);
}

// The key pairs of the tests, made once per build and shared by all tests
// (they run as separate processes): the notary's 4096-bit pair by
// `vorbix cert`, the licensor's and a stranger's 2048-bit pairs by openssl.
struct Keys {
  std::string dir;
  std::string notary_private, notary_public;
  std::string licensor_private, licensor_public;
  std::string stranger_private;
  std::string notary_pem;  // the text of notary_public
};

const Keys& keys() {
  static const Keys made = [] {
    Keys k;
    k.dir = std::string(VORBIX_BUILD_DIR) + "/e2e-keys";
    if (!test::exists(k.dir + "/done")) {
      // Made in a folder of its own, then renamed into place: a test process
      // running at the same time either wins the rename or uses the winner's.
      char templ[] = "/tmp/vorbix-keys-XXXXXX";
      const std::string tmp = ::mkdtemp(templ);
      const auto cert = test::run({VORBIX_BIN, "--output-folder", tmp, "cert"});
      const auto ossl = test::sh(
          "openssl genrsa -out licensor.key 2048 && openssl rsa -in licensor.key -pubout -out "
          "licensor.pub && openssl genrsa -out stranger.key 2048 && touch done",
          {.cwd = tmp});
      if (cert.status != 0 || ossl.status != 0 || ::rename(tmp.c_str(), k.dir.c_str()) != 0) {
        std::filesystem::remove_all(tmp);
      }
      if (cert.status != 0) throw std::runtime_error("vorbix cert failed: " + cert.err);
      if (ossl.status != 0) throw std::runtime_error("openssl failed: " + ossl.err);
    }
    k.notary_private = k.dir + "/private.key";
    k.notary_public = k.dir + "/public.key";
    k.licensor_private = k.dir + "/licensor.key";
    k.licensor_public = k.dir + "/licensor.pub";
    k.stranger_private = k.dir + "/stranger.key";
    k.notary_pem = test::read_file(k.notary_public);
    return k;
  }();
  return made;
}

// vorbix-depot on a free loopback port, stopped when it goes.
class Depot {
 public:
  // The notary's public key is the tests' own unless `notary_key` names another.
  explicit Depot(const std::string& storage, const std::string& tls_cert = "",
                 const std::string& tls_key = "", const std::vector<std::string>& more = {},
                 const std::string& notary_key = "")
      : process_(args(storage, tls_cert, tls_key, more, notary_key)) {
    const std::string line = process_.read_line();
    const std::string marker = "vorbix-depot listening on ";
    if (!line.starts_with(marker)) throw std::runtime_error("vorbix-depot did not start: " + line);
    url_ = line.substr(marker.size());
  }
  const std::string& url() const { return url_; }
  int stop() { return process_.stop(); }
  std::string log() const { return process_.output(); }
  test::Process& process() { return process_; }

  static constexpr const char* kCertificate = "NOT-2025-07";

 private:
  static std::vector<std::string> args(const std::string& storage, const std::string& cert,
                                       const std::string& key, const std::vector<std::string>& more,
                                       const std::string& notary_key) {
    const std::string& notary = notary_key.empty() ? keys().notary_public : notary_key;
    std::vector<std::string> a = {VORBIX_DEPOT_BIN,  "--notary-key",   notary,
                                  "--certificate",   kCertificate,     "--licensor-key",
                                  keys().licensor_public, "--storage", storage, "--port", "0"};
    if (!cert.empty()) a.insert(a.end(), {"--tls-cert", cert, "--tls-key", key});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  test::Process process_;
  std::string url_;
};

RunResult vorbix(const std::string& cwd, std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), VORBIX_BIN);
  env.try_emplace("VORBIX_HOST", std::nullopt);
  env.try_emplace("VORBIX_KEY", std::nullopt);
  return test::run(args, {.cwd = cwd, .env = env});
}

// The source folder of most tests: three files, one of them hidden.
void make_source(const TempDir& dir) {
  test::write_file(dir / "proj/a.txt", "alpha\n");
  test::write_file(dir / "proj/sub/b.txt", "bravo bravo\n");
  test::write_file(dir / "proj/.hidden", "charlie");
}

std::string summary(const std::string& depot, const std::string& base, const std::string& cert) {
  return "Depot-object voor depot " + depot + " aangemaakt in '" + base +
         ".bin' en versleuteld met certificaat " + cert +
         "'.\n    \nU kunt de inhoud van het depot-object inspecteren in '" + base +
         ".zip'.\n\nOm het depot-object ter deponering aan te bieden, volgt u de volgende "
         "stappen:\n1. plaats bestanden '" +
         base + ".bin' en '" + base +
         ".csv' in uw staging area\n2. dien het aanmeldbericht in met het commando: vorbix send " +
         base + ".json <private_key_file>\n";
}

// The bytes of hexadecimal text, decoded here rather than by vorbix's own
// code, for the checks by openssl.
std::string bytes_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A shell pipe stage that writes its input as lowercase hexadecimal text on
// one line, with coreutils' od.
const std::string kToHex = " | od -An -v -tx1 | tr -d ' \\n'";

// The session key of an announcement, unwrapped by openssl (OAEP, SHA-256).
std::string unwrap_with_openssl(const TempDir& dir, const std::string& key_hex) {
  test::write_file(dir / "wrapped.bin", bytes_of_hex(key_hex));
  const auto r = test::sh(
      "openssl pkeyutl -decrypt -inkey " + quote(keys().notary_private) +
          " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt "
          "rsa_mgf1_md:sha256 -in wrapped.bin" + kToHex,
      {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::filesystem::remove(dir / "wrapped.bin");
  return r.out;
}

// Every regular file below `folder`, with its contents.
std::vector<std::pair<std::string, std::string>> files_below(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out.emplace_back(e.path().string(), test::read_file(e.path()));
  }
  return out;
}

bool verifies_with_openssl(const TempDir& dir, const std::string& message,
                           const std::string& signature_hex, const std::string& public_key) {
  test::write_file(dir / "msg.txt", message);
  test::write_file(dir / "sig.bin", bytes_of_hex(signature_hex));
  const auto r = test::sh(
      "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt "
      "rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256 -verify " +
          quote(public_key) + " -signature sig.bin msg.txt",
      {.cwd = dir.path()});
  for (const char* f : {"msg.txt", "sig.bin"}) std::filesystem::remove(dir / f);
  return r.status == 0 && r.out == "Verified OK\n";
}

TEST(Deposit, MakeThenSendAgainstTheDepot) {
  TempDir dir;
  make_source(dir);
  test::make_dirs(dir / "store");
  Depot depot(dir / "store");

  const auto made = vorbix(dir.path(), {depot.url(), "make", "123", "proj"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(made.err, "");
  const std::string out = test::after_header(made.out);
  // The progress lines in order; the vault's counter ends with a carriage
  // return, so the checksum line starts on that line's first column.
  EXPECT_THAT(out, StartsWith("Getting depot data from server: " + depot.url() +
                              "api/v1/staging/123\n"
                              "Zipping files in './proj.zip'\n"
                              "   Adding directory: proj\n"
                              "   Adding directory: proj/sub\n"
                              "Encrypting files in './proj.bin' (0.00 MB)\n"));
  EXPECT_THAT(out, HasSubstr("\rCalculating checksum for './proj.bin'\n"
                             "Collecting file list './proj.csv'\n"
                             "Writing announcement './proj.json'\n" +
                             summary("123", "proj", Depot::kCertificate)));
  EXPECT_TRUE(out.ends_with(summary("123", "proj", Depot::kCertificate)));

  // The four files and the announcement's fields.
  for (const char* f : {"proj.zip", "proj.bin", "proj.csv", "proj.json"}) {
    EXPECT_TRUE(test::exists(dir / f)) << f;
  }
  const std::string file = test::read_file(dir / "proj.json");
  EXPECT_EQ(file.back(), '}');
  const json a = json::parse(file);
  EXPECT_EQ(a["BASE_NAME"], "proj");
  EXPECT_EQ(a["DEPOT"], "123");
  EXPECT_EQ(a["CERTIFICAAT"], Depot::kCertificate);
  EXPECT_EQ(a["FILE_COUNT"], 2);
  EXPECT_EQ(a["CHECKSUM"], md5_of(dir / "proj.bin"));
  EXPECT_EQ(a["FINGERPRINT"], md5_of(dir / "proj.csv"));
  EXPECT_EQ(a["VERSION"], "2.0.5");
  EXPECT_EQ(a["PLATFORM"], "linux x86_64");
  EXPECT_EQ(a["SUSPECTS"], json::array());
  EXPECT_EQ(a["KEY"].get<std::string>().size(), 1024u);
  EXPECT_THAT(a["TIME"].get<std::string>(), testing::MatchesRegex(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? [+-][0-9]{2}:[0-9]{2}"));
  const std::string csv = test::read_file(dir / "proj.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);

  // The archive, as zipinfo and unzip see it.
  const auto info = test::sh("zipinfo proj.zip", {.cwd = dir.path()});
  EXPECT_EQ(info.status, 0);
  for (const char* entry : {"proj/a.txt", "proj/sub/b.txt", "proj/.hidden"}) {
    EXPECT_THAT(info.out, testing::ContainsRegex(std::string("-rwxr-xr-x  2.0 unx +[0-9]+ b- stor "
                                                             ".* ") + entry));
  }
  EXPECT_THAT(info.out, HasSubstr("3 files"));
  EXPECT_EQ(test::sh("unzip -t proj.zip", {.cwd = dir.path()}).status, 0);

  // openssl unwraps the session key; it opens the deposit object, and it
  // stands in no file and in no output.
  const std::string session = unwrap_with_openssl(dir, a["KEY"]);
  ASSERT_EQ(session.size(), 64u);
  test::make_dirs(dir / "opened");
  const auto opened = vorbix(dir.path(), {"--output-folder", "opened", "decrypt", "proj.bin", session});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(test::read_file(dir / "opened/proj.zip"), test::read_file(dir / "proj.zip"));

  const auto sent = vorbix(dir.path(), {depot.url(), "send", "proj.json", keys().licensor_private});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.err, "");
  const std::string receipt = test::after_header(sent.out);
  EXPECT_EQ(receipt,
            R"({"STATUS":"ontvangen","DEPOT":"123","BASE_NAME":"proj","OPGESLAGEN":"0001-123.json"})"
            "\n");

  std::string raw_session;
  for (std::size_t i = 0; i < session.size(); i += 2) {
    raw_session += static_cast<char>(std::stoi(session.substr(i, 2), nullptr, 16));
  }
  for (const auto& [path, content] : files_below(dir.path())) {
    if (path.find("/opened/") != std::string::npos) continue;
    EXPECT_EQ(content.find(session), std::string::npos) << path;
    EXPECT_EQ(content.find(raw_session), std::string::npos) << path;
  }
  for (const auto* r : {&made, &sent}) {
    EXPECT_EQ(r->out.find(session), std::string::npos);
    EXPECT_EQ(r->err.find(session), std::string::npos);
  }

  // What the service stored: the compact text, and a signature that openssl
  // verifies against the licensor's public key.
  const std::string bericht = test::read_file(dir / "store/0001-123.json");
  const std::string signature = test::read_file(dir / "store/0001-123.sig");
  EXPECT_EQ(json::parse(bericht), a);
  EXPECT_EQ(bericht, announcement::Announcement::read(dir / "proj.json").compact());
  EXPECT_EQ(bericht.find('\n'), std::string::npos);
  EXPECT_EQ(signature.size(), 512u);  // 2048-bit licensor key
  EXPECT_TRUE(verifies_with_openssl(dir, bericht, signature, keys().licensor_public));
  EXPECT_FALSE(verifies_with_openssl(dir, bericht + " ", signature, keys().licensor_public));

  EXPECT_EQ(depot.stop(), 0);
  EXPECT_THAT(depot.log(), HasSubstr("GET /api/v1/staging/123 200\n"));
  EXPECT_THAT(depot.log(), HasSubstr("POST /api/v1/announce 201\n"));
  EXPECT_THAT(depot.log(), HasSubstr("vorbix-depot stopped\n"));
}

TEST(Deposit, BaseNameNamesTheFilesAndTheRecord) {
  TempDir dir;
  make_source(dir);
  test::make_dirs(dir / "store");
  test::make_dirs(dir / "out");
  Depot depot(dir / "store");
  const auto r = vorbix(dir.path(),
                        {"--output-folder", "out", depot.url(), "make", "123", "proj/", "deposit-2025"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* f : {"deposit-2025.zip", "deposit-2025.bin", "deposit-2025.csv",
                        "deposit-2025.json"}) {
    EXPECT_TRUE(test::exists(dir / ("out/" + std::string(f)))) << f;
  }
  EXPECT_THAT(r.out, HasSubstr("Zipping files in 'out/deposit-2025.zip'\n"));
  EXPECT_TRUE(r.out.ends_with(summary("123", "deposit-2025", Depot::kCertificate)));
  EXPECT_EQ(json::parse(test::read_file(dir / "out/deposit-2025.json"))["BASE_NAME"],
            "deposit-2025");
}

// An output folder inside the source: make's outputs of this run are not in
// the tree it listed, those of an earlier run are deposited as they were,
// by the archive and the inventory alike; the walk's skip lines stand after
// the inventory's line.
TEST(Deposit, OutputsInsideTheSourceAreDepositedAsMakeFoundThem) {
  TempDir dir;
  make_source(dir);
  for (int i = 0; i < 6; ++i) {
    test::write_file(dir / ("proj/big" + std::to_string(i)), std::string(600 * 1024, static_cast<char>('0' + i)));
  }
  ASSERT_EQ(::symlink("nowhere", (dir / "proj/broken").c_str()), 0);
  test::make_dirs(dir / "proj/out");
  test::make_dirs(dir / "store");
  Depot depot(dir / "store");
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier deposit" : "into an empty folder");
    std::map<std::string, std::string> before;  // the earlier run's outputs and their MD5s
    if (earlier) {
      for (const char* f : {"proj.zip", "proj.bin", "proj.csv", "proj.json"}) {
        before[f] = test::sh("md5sum " + quote(dir / ("proj/out/" + std::string(f))) + " | cut -c1-32").out;
      }
    }
    const auto r = vorbix(dir.path(), {"--output-folder", "proj/out", depot.url(), "make", "123", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = test::after_header(r.out);
    EXPECT_THAT(out, HasSubstr("Collecting file list 'proj/out/proj.csv'\n"
                               "   Skipping: proj/broken (not a file or directory)\n"
                               "Writing announcement"));
    EXPECT_EQ(out.find("Skipping"), out.rfind("Skipping"));
    const std::string csv = test::read_file(dir / "proj/out/proj.csv");
    EXPECT_EQ(csv.find("proj/out,"), before.empty() ? std::string::npos : csv.find("proj/out,"));
    for (const auto& [f, md5] : before) {
      EXPECT_THAT(csv, HasSubstr("proj/out," + f + ","));
      EXPECT_THAT(csv, HasSubstr("," + md5.substr(0, 32) + "\n")) << f;
    }
    // The deposit verifies whole: the inventory is what the archive holds.
    const auto v = vorbix(dir / "proj/out", {"verify", "proj.json"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
}

TEST(Deposit, VorbixHostIsUsedWithoutAHostValue) {
  TempDir dir;
  make_source(dir);
  test::make_dirs(dir / "store");
  Depot depot(dir / "store");
  const auto r = vorbix(dir.path(), {"make", "77", "proj"}, {{"VORBIX_HOST", depot.url()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Getting depot data from server: " + depot.url() + "api/v1/staging/77\n"));
}

TEST(Deposit, MakeFailures) {
  TempDir dir;
  make_source(dir);
  test::make_dirs(dir / "store");
  test::make_dirs(dir / "empties/x/y");
  test::write_file(dir / "lone.txt", "x");
  Depot depot(dir / "store");
  struct Case {
    std::vector<std::string> args;  // after "make"
    std::string err;
    std::vector<std::string> left;     // files that stay behind
    std::vector<std::string> missing;  // files that are not written
  };
  const std::vector<Case> cases = {
      {{"1", "."}, "Error: unable to derive base name from src folder\n", {}, {".zip", ".json"}},
      {{"1", "proj/.."}, "Error: unable to derive base name from src folder\n", {}, {"..zip"}},
      // What cannot become a deposit is refused before anything is written.
      {{"1", "nothing"},
       "Error: De bronmap 'nothing' is niet te lezen\n\nCaused by:\n    No such file or directory\n",
       {},
       {"nothing.zip", "nothing.bin"}},
      {{"1", "empties"},
       "Error: No files in source folder\n",
       {},
       {"empties.zip", "empties.bin", "empties.csv", "empties.json"}},
      {{"1", "lone.txt"},
       "Error: De bron 'lone.txt' is geen map\n",
       {},
       {"lone.txt.zip", "lone.txt.bin", "lone.txt.csv", "lone.txt.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {depot.url(), "make"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = vorbix(dir.path(), args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, c.err);
    for (const auto& f : c.left) EXPECT_TRUE(test::exists(dir / f)) << f;
    for (const auto& f : c.missing) EXPECT_FALSE(test::exists(dir / f)) << f;
  }
  // An explicit base name makes "." usable.
  test::make_dirs(dir / "elsewhere");
  const auto r = vorbix(dir / "proj", {"--output-folder", "../elsewhere", depot.url(), "make", "1",
                                       ".", "dot"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("   Adding directory: .\n"));
  EXPECT_TRUE(test::exists(dir / "elsewhere/dot.json"));
}

// Scripted deposit-data answers, from `make`'s side.
struct DataCase {
  const char* name;
  int status;
  std::string body;  // "{PEM}" stands for the notary's public key as a JSON string
  std::string err;   // empty: make succeeds
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class DepositDataAnswer : public testing::TestWithParam<DataCase> {};

TEST_P(DepositDataAnswer, DecidesBeforeAnythingIsWritten) {
  const auto& c = GetParam();
  std::string body = c.body;
  const auto at = body.find("{PEM}");
  if (at != std::string::npos) body.replace(at, 5, json(keys().notary_pem).dump());
  ScriptedServer server({c.status, body, "application/json"});
  TempDir dir;
  make_source(dir);
  const auto r = vorbix(dir.path(), {server.url(), "make", "42", "proj"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/v1/staging/42");
  if (c.err.empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(test::read_file(dir / "proj.json"))["DEPOT"], "D-42");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::after_header(r.out),
              "Getting depot data from server: " + server.url() + "api/v1/staging/42\n");
    EXPECT_FALSE(test::exists(dir / "proj.zip"));
  }
}

const std::string kNoVariant =
    "Error: error decoding response body\n\nCaused by:\n    data did not match any variant of "
    "untagged enum GuardedResponse\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DepositDataAnswer,
    testing::Values(
        DataCase{"NotFoundWithError", 404, R"({"ERROR":"Dossier 42 bestaat niet"})",
                 "Error: Dossier 42 bestaat niet\n"},
        DataCase{"OkWithError", 200, R"({"ERROR":"Dossier 42 bestaat niet"})",
                 "Error: Dossier 42 bestaat niet\n"},
        DataCase{"ServerErrorWithValidBody", 500,
                 R"({"DEPOT":"D-42","KEY":{PEM},"CERTIFICAAT":"C"})", ""},
        DataCase{"AllFourMembers", 200,
                 R"({"DEPOT":"D-42","KEY":{PEM},"CERTIFICAAT":"C","ERROR":"genegeerd"})", ""},
        DataCase{"MissingCertificaat", 200, R"({"DEPOT":"D-42","KEY":{PEM}})", kNoVariant},
        DataCase{"KeyIsANumber", 200, R"({"DEPOT":"D-42","KEY":7,"CERTIFICAAT":"C"})",
                 kNoVariant},
        // The service's text is shown whole, also past a NUL.
        DataCase{"ErrorTextWithNul", 404, R"({"ERROR":"Dossier 42\u0000 bestaat niet"})",
                 std::string("Error: Dossier 42\0 bestaat niet\n", 32)},
        // Only white space may follow the object, also when a NUL comes first.
        DataCase{"NulThenText", 200,
                 R"({"DEPOT":"D-42","KEY":"K","CERTIFICAAT":"C"})" + std::string("\0 meer", 6),
                 "Error: error decoding response body\n\nCaused by:\n    syntax error while "
                 "parsing value - unexpected NUL byte; expected end of input at line 1 column "
                 "45\n"}),
    test::CaseName());

TEST(Deposit, AKeyThatIsNoPublicKeyFailsBeforeAnythingIsWritten) {
  ScriptedServer server({200, R"({"DEPOT":"D","KEY":"geen sleutel","CERTIFICAAT":"C"})"});
  TempDir dir;
  make_source(dir);
  test::make_dirs(dir / "out");
  const auto r = vorbix(dir.path(), {"--output-folder", "out", server.url(), "make", "1", "proj"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: "));
  EXPECT_TRUE(test::listing(dir / "out").empty());
}

// The notary's public keys a compromised service could send, each made by
// openssl: too small, a small exponent, and exponents openssl will not
// generate (1, which leaves the wrapped key in the clear, and an even one),
// written as the numbers of a 2048-bit key's modulus with that exponent.
std::string weak_key(const TempDir& dir, const std::string& name) {
  test::make_dirs(dir / "keys");
  const std::string pub = dir / ("keys/" + name + ".pub");
  std::string make;
  if (name == "bits1024") {
    make = "openssl genrsa -out k.pem 1024 2>/dev/null && openssl rsa -in k.pem -pubout -out " +
           quote(pub);
  } else if (name == "exponent3") {
    make = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt "
           "rsa_keygen_pubexp:3 -out k.pem 2>/dev/null && openssl pkey -in k.pem -pubout -out " +
           quote(pub);
  } else {
    const std::string e = name == "exponent1" ? "1" : "65538";
    make = "openssl genrsa -out k.pem 2048 2>/dev/null && printf 'asn1=SEQUENCE:k\\n[k]\\n"
           "n=INTEGER:0x%s\\ne=INTEGER:" + e + "\\n' \"$(openssl rsa -in k.pem -noout -modulus "
           "| cut -d= -f2)\" > k.cnf && openssl asn1parse -genconf k.cnf -out k.der -noout && "
           "openssl rsa -RSAPublicKey_in -inform DER -in k.der -pubout -out " + quote(pub) +
           " 2>/dev/null";
  }
  const auto r = test::sh(make, {.cwd = dir / "keys"});
  if (r.status != 0) throw std::runtime_error("weak key " + name + ": " + r.err);
  return pub;
}

// make vets the key as soon as the service's answer is in: a weak one ends
// the run before the archive, the container or any other file is made.
TEST(Deposit, AWeakNotaryKeyIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  make_source(dir);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bits1024", "De sleutel van de notaris is te zwak: 1024 bits (minstens 2048)"},
      {"exponent3", "De sleutel van de notaris is te zwak: publieke exponent 3 (minstens 65537)"},
      {"exponent1", "De sleutel van de notaris is te zwak: publieke exponent 1 (minstens 65537)"},
      {"exponent65538", "De sleutel van de notaris is ongeldig: publieke exponent 65538 is even"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    const std::string store = dir / ("store-" + name), out = dir / ("out-" + name);
    test::make_dirs(store);
    test::make_dirs(out);
    Depot depot(store, "", "", {}, weak_key(dir, name));
    const auto r = vorbix(dir.path(), {"--output-folder", out, depot.url(), "make", "5", "proj"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "Error: " + message + "\n");
    EXPECT_EQ(test::after_header(r.out),
              "Getting depot data from server: " + depot.url() + "api/v1/staging/5\n");
    EXPECT_TRUE(test::listing(out).empty()) << testing::PrintToString(test::listing(out));
  }
}

// DEPOT and CERTIFICAAT come from the service: a value that from-announcement
// would refuse as a file name is refused at once, before anything is written.
TEST(Deposit, UnsafeNamesFromTheServiceAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  make_source(dir);
  struct Case {
    const char* name;
    std::string depot, certificate;
    std::string err;  // empty: make succeeds
  };
  const std::string refused = "Error: Onveilige waarde voor ";
  const std::vector<Case> cases = {
      {"CertificaatUp", "D-1", "../N7", refused + "CERTIFICAAT in de depotgegevens van de server: ../N7\n"},
      {"CertificaatAbsolute", "D-1", "/etc/N7",
       refused + "CERTIFICAAT in de depotgegevens van de server: /etc/N7\n"},
      {"CertificaatWithNul", "D-1", std::string("N\0 7", 4),
       refused + "CERTIFICAAT in de depotgegevens van de server: N\\0 7\n"},
      {"DepotUpInside", "a/../../D", "N7",
       refused + "DEPOT in de depotgegevens van de server: a/../../D\n"},
      {"DepotWithNul", std::string("D\0-42", 5), "N7",
       refused + "DEPOT in de depotgegevens van de server: D\\0-42\n"},
      {"LongValueIsCut", "D", "../" + std::string(300, 'x'),
       refused + "CERTIFICAAT in de depotgegevens van de server: ../" + std::string(197, 'x') +
           "... (303 bytes)\n"},
      // What stays inside the notary's folder is taken as it is.
      {"SafeButOdd", "D 42 \xC3\xBC", "sub/..N7..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        {200, json{{"DEPOT", c.depot}, {"KEY", keys().notary_pem}, {"CERTIFICAAT", c.certificate}}.dump()});
    const std::string out = dir / (std::string("out-") + c.name);
    test::make_dirs(out);
    const auto r = vorbix(dir.path(), {"--output-folder", out, server.url(), "make", "42", "proj"});
    if (c.err.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with(summary(c.depot, "proj", c.certificate))) << r.out;
      const json written = json::parse(test::read_file(out + "/proj.json"));
      EXPECT_EQ(written["DEPOT"], c.depot);
      EXPECT_EQ(written["CERTIFICAAT"], c.certificate);
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(test::listing(out).empty());
    }
  }
}

// A certificate for 127.0.0.1 signed by a test CA that the system does not
// trust.
struct TestCa {
  std::string ca, cert, key;
};

TestCa make_test_ca(const TempDir& dir) {
  const auto r = test::sh(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=vorbix-test-ca 2>/dev/null && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext.cnf -out server.pem 2>/dev/null",
      {.cwd = dir.path()});
  if (r.status != 0) throw std::runtime_error("test CA: " + r.err);
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

TEST(Deposit, HttpsWithAnUntrustedCertificateFails) {
  TempDir dir;
  make_source(dir);
  test::make_dirs(dir / "store");
  const auto ca = make_test_ca(dir);
  Depot depot(dir / "store", ca.cert, ca.key);
  ASSERT_THAT(depot.url(), StartsWith("https://127.0.0.1:"));
  const auto r = vorbix(dir.path(), {depot.url(), "make", "1", "proj"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("SSL certificate problem"));
  EXPECT_FALSE(test::exists(dir / "proj.zip"));
  depot.stop();
  EXPECT_THAT(depot.log(), Not(HasSubstr("GET /api/v1/staging")));
}

// With the test CA as the system's trust store (bind-mounted over it in a
// private mount namespace), the same exchange succeeds: verification is on
// and uses the system store. Skipped where the machine allows no such mount.
TEST(Deposit, HttpsWithATrustedCertificateWorks) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  const auto probe = test::sh("unshare -m --propagation private sh -c 'mount --bind " + bundle +
                              " " + bundle + "'");
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  TempDir dir;
  make_source(dir);
  test::make_dirs(dir / "store");
  const auto ca = make_test_ca(dir);
  Depot depot(dir / "store", ca.cert, ca.key);
  const std::string inner = "mount --bind " + quote(ca.ca) + " " + bundle + " && exec " +
                            quote(VORBIX_BIN) + " " + depot.url() + " make 5 proj";
  const auto r = test::run({"unshare", "-m", "--propagation", "private", "sh", "-c", inner},
                           {.cwd = dir.path(), .env = {{"VORBIX_HOST", std::nullopt}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(test::exists(dir / "proj.json"));
  const auto sent = test::run(
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount --bind " + quote(ca.ca) + " " + bundle + " && exec " + quote(VORBIX_BIN) + " " +
           depot.url() + " send proj.json " + quote(keys().licensor_private)},
      {.cwd = dir.path()});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_THAT(sent.out, HasSubstr(R"("STATUS":"ontvangen")"));
}

// The deposit number is one path segment whatever it holds, so it can never
// ask for another resource; HOST is a URL, https unless the host is loopback.
TEST(Deposit, TheNumberAndHostMakeTheUrl) {
  ScriptedServer server(
      {200, json{{"DEPOT", "D-42"}, {"KEY", keys().notary_pem}, {"CERTIFICAAT", "C"}}.dump()});
  TempDir dir;
  make_source(dir);
  const std::string base = server.url();  // http://127.0.0.1:PORT/
  const std::string bare = base.substr(0, base.size() - 1);
  struct Case {
    const char* name;
    std::string host, number;
    std::string target;  // what the service is asked for; empty: nothing is asked
    std::string err;     // empty: make succeeds
  };
  const std::vector<Case> cases = {
      {"Hash", base, "2027#001", "/api/v1/staging/2027%23001", ""},
      {"QuestionMark", base, "a?b", "/api/v1/staging/a%3fb", ""},
      {"Slash", base, "a/b", "/api/v1/staging/a%2fb", ""},
      {"Blank", base, "a b", "/api/v1/staging/a%20b", ""},
      {"HostWithoutFinalSlash", bare, "7", "/api/v1/staging/7", ""},
      {"UpperCaseScheme", "HTTP" + base.substr(4), "7", "/api/v1/staging/7", ""},
      {"EmptyNumber", base, "", "",
       "Error: Ongeldig deel van de URL: '' (een deel mag niet leeg, \".\" of \"..\" zijn)\n"},
      {"DotDot", base, "..", "",
       "Error: Ongeldig deel van de URL: '..' (een deel mag niet leeg, \".\" of \"..\" zijn)\n"},
      {"PlainHttpElsewhere", "http://depot.example.nl/", "7", "",
       "Error: HOST moet met https:// beginnen (http:// alleen voor localhost, 127.0.0.0/8 en "
       "[::1]): http://depot.example.nl/\n"},
      {"Password", "http://licentiegever:geheim@127.0.0.1/", "7", "",
       "Error: HOST mag geen gebruikersnaam of wachtwoord bevatten: http://***@127.0.0.1/\n"},
      {"Query", base + "?x", "7", "", "Error: HOST mag geen query ('?') bevatten: " + base + "?x\n"},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / (std::string("out-") + c.name);
    test::make_dirs(out);
    const auto r = vorbix(dir.path(), {"--output-folder", out, c.host, "make", c.number, "proj"});
    const auto seen = server.requests();
    if (c.target.empty()) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(seen.size(), asked);
      EXPECT_TRUE(test::listing(out).empty());
      EXPECT_EQ(r.out.find("geheim"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(seen.size(), ++asked);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_THAT(r.out, HasSubstr("Getting depot data from server: " + base.substr(0, base.size() - 1) +
                                 c.target + "\n"));
  }
}

// An https exchange is never redirected to plain http, whatever the case in
// which HOST writes its scheme. The https service is trusted through the test
// CA bind-mounted over the system's trust store (as in
// HttpsWithATrustedCertificateWorks); the plain one would answer well.
TEST(Deposit, HttpsIsNeverRedirectedToHttpInAnyCase) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  const auto probe = test::sh("unshare -m --propagation private sh -c 'mount --bind " + bundle +
                              " " + bundle + "'");
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  TempDir dir;
  make_source(dir);
  const auto ca = make_test_ca(dir);
  ScriptedServer plain(
      {200, json{{"DEPOT", "D-1"}, {"KEY", keys().notary_pem}, {"CERTIFICAAT", "C"}}.dump()});
  ScriptedServer secure({302, "", "text/plain", {{"Location", plain.url() + "api/v1/staging/1"}}},
                        ca.cert, ca.key);
  const std::string https = secure.url();  // https://127.0.0.1:PORT/
  for (const std::string& host : {https, "HTTPS" + https.substr(5), "hTtPs" + https.substr(5)}) {
    SCOPED_TRACE(host);
    const std::string out = dir / ("out-" + host.substr(0, 5));
    test::make_dirs(out);
    const std::string inner = "mount --bind " + quote(ca.ca) + " " + bundle + " && exec " +
                              quote(VORBIX_BIN) + " --output-folder " + quote(out) + " " +
                              quote(host) + " make 1 proj";
    const auto r = test::run({"unshare", "-m", "--propagation", "private", "sh", "-c", inner},
                             {.cwd = dir.path(), .env = {{"VORBIX_HOST", std::nullopt}}});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, StartsWith("Error: error sending request for url (" + https +
                                  "api/v1/staging/1)\n\nCaused by:\n"));
    EXPECT_TRUE(test::listing(out).empty());
  }
  EXPECT_EQ(secure.requests().size(), 3u);
  EXPECT_TRUE(plain.requests().empty());
}

// ---------------------------------------------------------------------------
// send

// An announcement made by make, for the send tests (a real deposit once per
// test, against the depot).
class Send : public testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    make_source(dir);
    test::make_dirs(dir / "store");
    Depot depot(dir / "store");
    const auto r = vorbix(dir.path(), {depot.url(), "make", "9", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The bericht and signature of what `send` posted to a scripted server.
  std::pair<std::string, std::string> posted(const ScriptedServer& server, std::size_t i = 0) {
    const auto seen = server.requests();
    if (seen.size() <= i) return {};
    const json body = json::parse(seen[i].body);
    return {body["bericht"], body["signature"]};
  }
};

TEST_F(Send, SignsTheCompactTextAndPostsIt) {
  ScriptedServer server({200, "ontvangen: alles goed", "text/plain"});
  const auto r = vorbix(dir.path(), {server.url(), "send", "proj.json", keys().licensor_private});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::after_header(r.out), "ontvangen: alles goed\n");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/announce");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_THAT(seen[0].body, StartsWith(R"({"bericht":"{\"BASE_NAME\":\"proj\",)"));
  const auto [bericht, signature] = posted(server);
  EXPECT_THAT(seen[0].body, testing::EndsWith(R"(","signature":")" + signature + "\"}"));
  EXPECT_EQ(json::parse(bericht), json::parse(test::read_file(dir / "proj.json")));
  EXPECT_THAT(signature, testing::MatchesRegex("[0-9a-f]{512}"));
  EXPECT_TRUE(verifies_with_openssl(dir, bericht, signature, keys().licensor_public));
}

TEST_F(Send, ReorderedReindentedExtendedFileSendsTheSameText) {
  const json original = json::parse(test::read_file(dir / "proj.json"));
  // Members in reverse order, another indentation, extra members.
  std::string reordered = "{\n\t\"EXTRA\": {\"a\": [1, 2]},\n";
  std::vector<std::string> keys_in_order;
  for (auto it = original.begin(); it != original.end(); ++it) keys_in_order.push_back(it.key());
  for (auto k = keys_in_order.rbegin(); k != keys_in_order.rend(); ++k) {
    reordered += "\t\t" + json(*k).dump() + " :  " + original[*k].dump() + ",\n";
  }
  reordered += "\t\"ZZZ\": null\n}\n";
  test::write_file(dir / "reordered.json", reordered);

  ScriptedServer server({200, "ok", "text/plain"});
  ASSERT_EQ(vorbix(dir.path(), {server.url(), "send", "proj.json", keys().licensor_private}).status, 0);
  ASSERT_EQ(vorbix(dir.path(), {server.url(), "send", "reordered.json", keys().licensor_private}).status,
            0);
  EXPECT_EQ(posted(server, 0).first, posted(server, 1).first);
  EXPECT_THAT(posted(server, 1).first, Not(HasSubstr("EXTRA")));
  // PSS is randomised: the signatures differ, and both verify.
  EXPECT_NE(posted(server, 0).second, posted(server, 1).second);
  EXPECT_TRUE(verifies_with_openssl(dir, posted(server, 1).first, posted(server, 1).second,
                                    keys().licensor_public));
}

TEST_F(Send, TheAnswerIsPrintedWholePastANul) {
  const std::string answer("ontvangen\0referentie 42", 23);
  ScriptedServer server({200, answer, "text/plain"});
  const auto r = vorbix(dir.path(), {server.url(), "send", "proj.json", keys().licensor_private});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::after_header(r.out), answer + "\n");
}

// The announcement counts as sent only where it was posted: across 301, 302,
// 307 and 308 it is posted again, body and all, at the new place; a 303
// would turn it into a GET, and ends the command with an error instead.
TEST_F(Send, RedirectedAnnouncements) {
  struct Case {
    const char* status;
    bool posted;
  };
  const std::vector<Case> cases = {
      {"301", true}, {"302", true}, {"303", false}, {"307", true}, {"308", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string store = dir / (std::string("store-") + c.status);
    test::make_dirs(store);
    Depot depot(store, "", "", {"--redirect-announce", c.status});
    const auto r = vorbix(dir.path(), {depot.url(), "send", "proj.json", keys().licensor_private});
    EXPECT_EQ(depot.stop(), 0);
    EXPECT_THAT(depot.log(), HasSubstr(std::string("POST /api/v1/announce ") + c.status + "\n"));
    EXPECT_THAT(depot.log(), Not(HasSubstr("GET /api/v1/announce/moved")));
    if (c.posted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(test::after_header(r.out),
                R"({"STATUS":"ontvangen","DEPOT":"9","BASE_NAME":"proj","OPGESLAGEN":"0001-9.json"})"
                "\n");
      EXPECT_THAT(depot.log(), HasSubstr("POST /api/v1/announce/moved 201\n"));
      EXPECT_TRUE(test::exists(store + "/0001-9.json"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "Error: Failed to send announcement\n\nCaused by:\n    the service redirected it "
                "with status 303 to '/api/v1/announce/moved', where it would not be posted\n");
      EXPECT_EQ(test::after_header(r.out), "");
      EXPECT_FALSE(test::exists(store + "/0001-9.json"));
    }
  }
}

TEST_F(Send, WithoutPlatformSendsUnknown) {
  json a = json::parse(test::read_file(dir / "proj.json"));
  a.erase("PLATFORM");
  test::write_file(dir / "old.json", a.dump(2));
  ScriptedServer server({200, "ok", "text/plain"});
  ASSERT_EQ(vorbix(dir.path(), {server.url(), "send", "old.json", keys().licensor_private}).status, 0);
  EXPECT_THAT(posted(server).first, testing::EndsWith(R"("VERSION":"2.0.5","PLATFORM":"Unknown"})"));
}

TEST_F(Send, KeyFromTheEnvironmentAndTheArgumentFirst) {
  ScriptedServer server({200, "ok", "text/plain"});
  // VORBIX_KEY alone.
  auto r = vorbix(dir.path(), {server.url(), "send", "proj.json"},
                  {{"VORBIX_KEY", keys().licensor_private}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The argument wins over VORBIX_KEY, either way round.
  r = vorbix(dir.path(), {server.url(), "send", "proj.json", keys().licensor_private},
             {{"VORBIX_KEY", dir / "no-such.key"}});
  EXPECT_EQ(r.status, 0) << r.err;
  r = vorbix(dir.path(), {server.url(), "send", "proj.json", "no-such.key"},
             {{"VORBIX_KEY", keys().licensor_private}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory\n");
  ASSERT_EQ(server.requests().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(verifies_with_openssl(dir, posted(server, i).first, posted(server, i).second,
                                      keys().licensor_public));
  }
  // Neither: the parser refuses the command.
  r = vorbix(dir.path(), {server.url(), "send", "proj.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("KEY"));
}

TEST_F(Send, InputFolderAndAnAbsoluteKeyPath) {
  ScriptedServer server({201, "", ""});
  const auto r = vorbix("/", {"--input-folder", dir.path(), server.url(), "send", "proj.json",
                              keys().licensor_private});
  EXPECT_EQ(r.status, 0) << r.err;
  // 201 with an empty body: an empty result message.
  EXPECT_EQ(test::after_header(r.out), "\n");
}

// send refuses an announcement that the deposit object or inventory beside
// it no longer matches, before it signs: nothing reaches the depot. A file
// that is not there (moved to the staging area already) is not checked.
TEST_F(Send, FilesBesideTheAnnouncementThatDifferAreNotAnnounced) {
  const json made = json::parse(test::read_file(dir / "proj.json"));
  const auto flip_middle = [](const std::string& path) {
    std::string bytes = test::read_file(path);
    bytes[bytes.size() / 2] ^= 0x20;
    test::write_file(path, bytes);
  };
  const auto refused = [](const std::string& file, const std::string& cause) {
    return "Error: Aanmeldbericht niet verzonden: './c/" + file +
           "' komt niet overeen met het aanmeldbericht\n\nCaused by:\n    " + cause + "\n";
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> change;
    // What standard error holds; "" when the announcement is posted.
    std::function<std::string(const std::string& folder)> err;
  };
  const std::vector<Case> cases = {
      {"ObjectByteChanged", [&](const std::string& c) { flip_middle(c + "/proj.bin"); },
       [&](const std::string& c) {
         return refused("proj.bin", "checksum " + md5_of(c + "/proj.bin") +
                                        " komt niet overeen met CHECKSUM " +
                                        made["CHECKSUM"].get<std::string>());
       }},
      {"InventoryByteChanged", [&](const std::string& c) { flip_middle(c + "/proj.csv"); },
       [&](const std::string& c) {
         return refused("proj.csv", "checksum " + md5_of(c + "/proj.csv") +
                                        " komt niet overeen met FINGERPRINT " +
                                        made["FINGERPRINT"].get<std::string>());
       }},
      {"FileCountOff",
       [&](const std::string& c) {
         json a = made;
         a["FILE_COUNT"] = made["FILE_COUNT"].get<std::uint64_t>() + 1;
         test::write_file(c + "/proj.json", a.dump(2));
       },
       [&](const std::string&) {
         const auto count = made["FILE_COUNT"].get<std::uint64_t>();
         return refused("proj.csv", std::to_string(count + 1) + " records, verwacht FILE_COUNT + 1 = " +
                                        std::to_string(count + 2));
       }},
      {"BothMovedAway",
       [&](const std::string& c) {
         flip_middle(c + "/proj.bin");
         flip_middle(c + "/proj.csv");
         test::make_dirs(dir / "staging");
         std::filesystem::rename(c + "/proj.bin", dir / "staging/proj.bin");
         std::filesystem::rename(c + "/proj.csv", dir / "staging/proj.csv");
       },
       [](const std::string&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / "c";
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(dir / "staging");
    test::make_dirs(folder);
    for (const char* f : {"proj.bin", "proj.csv", "proj.json"}) {
      std::filesystem::copy_file(dir / f, folder + "/" + f);
    }
    c.change(folder);
    const std::string store = dir / (std::string("store-") + c.name);
    test::make_dirs(store);
    Depot depot(store);
    const auto r = vorbix(dir.path(), {depot.url(), "send", "c/proj.json", keys().licensor_private});
    EXPECT_EQ(depot.stop(), 0);
    const std::string err = c.err(folder);
    if (err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(test::after_header(r.out), HasSubstr(R"("STATUS":"ontvangen")"));
      EXPECT_THAT(depot.log(), HasSubstr("POST /api/v1/announce 201\n"));
      EXPECT_EQ(test::listing(store), (std::vector<std::string>{"0001-9.json", "0001-9.sig"}));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(test::after_header(r.out), "");
      EXPECT_THAT(depot.log(), Not(HasSubstr("/api/v1/announce")));
      EXPECT_EQ(test::listing(store), std::vector<std::string>{});
    }
  }
}

TEST_F(Send, FailuresBeforeAnythingIsSent) {
  ScriptedServer server({200, "ok", "text/plain"});
  test::write_file(dir / "broken.json", "{\"BASE_NAME\": 1}");
  test::write_file(dir / "nul.json", test::read_file(dir / "proj.json") + std::string("\0 meer", 6));
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"proj.json", keys().licensor_public}, "Error: "},
      {{"missing.json", keys().licensor_private}, "Error: No such file or directory\n"},
      {{"broken.json", keys().licensor_private},
       "Error: invalid type: integer `1`, expected a string at line 1 column 15\n"},
      // Only white space may follow the object, also when a NUL comes first.
      {{"nul.json", keys().licensor_private},
       "Error: syntax error while parsing value - unexpected NUL byte; expected end of input at "
       "line 13 column 2\n"},
      {{"proj.json", "proj.csv"}, "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {server.url(), "send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = vorbix(dir.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(c.err_start));
    EXPECT_EQ(test::after_header(r.out), "");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Send, ServiceRefusalIsAFailedSend) {
  ScriptedServer server({400, R"({"ERROR":"Ongeldige handtekening"})", "application/json"});
  const auto r = vorbix(dir.path(), {server.url(), "send", "proj.json", keys().licensor_private});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to send announcement\n\nCaused by:\n    Ongeldige handtekening\n");
}

TEST_F(Send, TheDepotRefusesAStrangersSignature) {
  Depot depot(dir / "store");
  const auto r = vorbix(dir.path(), {depot.url(), "send", "proj.json", keys().stranger_private});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to send announcement\n\nCaused by:\n    Ongeldige handtekening\n");
  depot.stop();
  EXPECT_THAT(depot.log(), HasSubstr("POST /api/v1/announce 400\n"));
  EXPECT_FALSE(test::exists(dir / "store/0001-9.json"));
}

// ---------------------------------------------------------------------------
// vorbix-depot itself

TEST(DepotService, ChecksWhatItIsSent) {
  TempDir dir;
  test::make_dirs(dir / "store");
  Depot depot(dir / "store");
  const std::string port = depot.url().substr(depot.url().rfind(':') + 1);
  httplib::Client client("127.0.0.1", std::stoi(port));

  auto get = client.Get("/api/v1/staging/D-7");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  const json data = json::parse(get->body);
  EXPECT_EQ(data, (json{{"DEPOT", "D-7"}, {"KEY", keys().notary_pem},
                        {"CERTIFICAAT", Depot::kCertificate}}));

  // A signed announcement, made here with openssl.
  announcement::Announcement a = announcement::Announcement::create("p", "T", "2.0.5");
  a.DEPOT = "D-7";
  a.CERTIFICAAT = Depot::kCertificate;
  a.KEY = "00ff";
  const std::string text = a.compact();
  test::write_file(dir / "msg.txt", text);
  const auto sig = test::sh("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt "
                            "rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256 -sign " +
                                quote(keys().licensor_private) + " msg.txt" + kToHex,
                            {.cwd = dir.path()});
  ASSERT_EQ(sig.status, 0) << sig.err;
  const std::string signature = sig.out.substr(0, sig.out.find('\n'));
  auto body = [](const std::string& bericht, const std::string& s) {
    return json{{"bericht", bericht}, {"signature", s}}.dump();
  };

  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    int status;
    std::string error;  // the ERROR member, for 400
  };
  const std::vector<Case> cases = {
      {"NotJson", "nee", "application/json", 400, "Het verzoek is geen JSON"},
      {"WrongType", body(text, signature), "text/plain", 400,
       "Content-Type moet application/json zijn"},
      {"MissingSignature", json{{"bericht", text}}.dump(), "application/json", 400,
       "Het verzoek moet precies de teksten bericht en signature bevatten"},
      {"Tampered", body(text + " ", signature), "application/json", 400,
       "Ongeldige handtekening"},
      {"NotHex", body(text, "zz"), "application/json", 400,
       "De handtekening is geen hexadecimale tekst"},
      {"UppercaseSignature", body(text, [&] {
         std::string s = signature;
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }()),
       "application/json", 201, ""},
      {"Accepted", body(text, signature), "application/json", 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Post("/api/v1/announce", c.body, c.content_type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    const json answer = json::parse(res->body);
    if (c.status == 400) EXPECT_EQ(answer["ERROR"], c.error);
    else EXPECT_EQ(answer["STATUS"], "ontvangen");
  }
  EXPECT_EQ(test::read_file(dir / "store/0001-D-7.json"), text);
  EXPECT_EQ(test::read_file(dir / "store/0002-D-7.json"), text);
  EXPECT_EQ(test::read_file(dir / "store/0002-D-7.sig"), signature);

  auto missing = client.Get("/api/v1/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(json::parse(missing->body).contains("ERROR"));
}

TEST(DepotService, StopsCleanlyOnSigint) {
  TempDir dir;
  test::make_dirs(dir / "store");
  Depot depot(dir / "store");
  ::kill(depot.process().pid(), SIGINT);
  EXPECT_EQ(depot.process().read_line(), "vorbix-depot stopped");
  EXPECT_EQ(depot.stop(), 0);
}

TEST(DepotService, RefusesBadStartArguments) {
  TempDir dir;
  const auto no_storage =
      test::run({VORBIX_DEPOT_BIN, "--notary-key", keys().notary_public, "--certificate", "C",
                 "--licensor-key", keys().licensor_public, "--storage", dir / "none"});
  EXPECT_EQ(no_storage.status, 1);
  EXPECT_THAT(no_storage.err, HasSubstr("storage folder"));
  const auto private_as_public =
      test::run({VORBIX_DEPOT_BIN, "--notary-key", keys().notary_private, "--certificate", "C",
                 "--licensor-key", keys().licensor_public, "--storage", dir.path()});
  EXPECT_EQ(private_as_public.status, 1);
  EXPECT_THAT(private_as_public.err, HasSubstr("no PEM RSA public key"));
}

}  // namespace
}  // namespace vorbix

namespace vorbix {
namespace {

// The whole road of one deposit through the program: the licensor makes and
// sends it; the notary unwraps the key, decrypts with it, and does both in
// one step from the announcement, with and without a key file named.
TEST(DepositRoad, FromMakeToTheRecoveredArchive) {
  TempDir dir;
  make_source(dir);
  test::make_dirs(dir / "store");
  test::make_dirs(dir / "lic");
  Depot depot(dir / "store");

  const auto made = vorbix(dir.path(), {"--output-folder", "lic", depot.url(), "make", "2025-9", "proj"});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto sent = vorbix(dir.path(), {"--input-folder", "lic", depot.url(), "send", "proj.json",
                                        keys().licensor_private});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto announcement = json::parse(test::read_file(dir / "lic/proj.json"));

  // The notary's folder: the deposit object, the announcement and the key.
  test::make_dirs(dir / "not/out");
  for (const char* f : {"proj.bin", "proj.json"}) {
    std::filesystem::copy_file(dir / ("lic/" + std::string(f)), dir / ("not/" + std::string(f)));
  }
  std::filesystem::copy_file(keys().notary_private,
                             dir / ("not/private-" + announcement["CERTIFICAAT"].get<std::string>() + ".key"));

  const auto key = vorbix(dir.path(), {"key", announcement["KEY"].get<std::string>(), keys().notary_private});
  ASSERT_EQ(key.status, 0) << key.err;
  const std::string prefix = "Ontsleutelde sessie key: ";
  const std::string tail = test::after_header(key.out);
  ASSERT_TRUE(tail.starts_with(prefix)) << tail;
  const std::string session = tail.substr(prefix.size(), 64);
  EXPECT_EQ(tail, prefix + session + "\n");

  const auto dec = vorbix(dir.path(), {"--input-folder", "not", "--output-folder", "not/out", "decrypt",
                                       "proj.bin", session});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(test::read_file(dir / "not/out/proj.zip"), test::read_file(dir / "lic/proj.zip"));
  std::filesystem::remove(dir / "not/out/proj.zip");

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"private-" + announcement["CERTIFICAAT"].get<std::string>() + ".key"}}) {
    std::vector<std::string> args = {"--input-folder", "not", "--output-folder", "not/out",
                                     "from-announcement", "proj.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto fa = vorbix(dir.path(), args);
    ASSERT_EQ(fa.status, 0) << fa.err;
    EXPECT_TRUE(fa.out.ends_with("Bestand ontsleuteld uit aanmeldbericht naar: not/out/proj.zip\n"));
    EXPECT_THAT(fa.out, testing::Not(HasSubstr(session)));
    EXPECT_EQ(test::read_file(dir / "not/out/proj.zip"), test::read_file(dir / "lic/proj.zip"));
    const auto check = test::sh("unzip -t " + quote(dir / "not/out/proj.zip"));
    EXPECT_EQ(check.status, 0) << check.out;
    // The recovered archive holds exactly the files of the deposited inventory.
    const auto audit = vorbix(dir.path(), {"diff", "-j", "lic/proj.csv", "not/out/proj.zip"});
    ASSERT_EQ(audit.status, 0) << audit.err;
    EXPECT_THAT(audit.out, HasSubstr("Reading fingerprint from ZIP archive: ./not/out/proj.zip\n"));
    EXPECT_THAT(audit.out, HasSubstr("\"added\": 0,\n  \"growth\": 0,\n  \"modified\": 0,\n"
                                     "  \"moved\": 0,\n  \"new_count\": 3,\n  \"old_count\": 3,\n"
                                     "  \"removed\": 0,\n  \"unmodified\": 3\n"));
    std::filesystem::remove(dir / "not/out/proj.zip");
  }
}

}  // namespace
}  // namespace vorbix

namespace vorbix {
namespace {

// ---------------------------------------------------------------------------
// verify: a deposit made by make, checked as the licensor (no key) and as the
// notary (the key), whole and with each kind of damage.

class Verify : public testing::Test {
 public:
  // lic/ holds proj.zip, proj.bin, proj.csv and proj.json as make wrote them.
  static void SetUpTestSuite() {
    made_ = new TempDir;
    const TempDir& dir = *made_;
    make_source(dir);
    test::write_file(dir / "proj/big.bin", test::pseudo_random(2 * 1024 * 1024 + 300));
    test::make_dirs(dir / "store");
    test::make_dirs(dir / "lic");
    Depot depot(dir / "store");
    const auto made = vorbix(dir.path(), {"--output-folder", "lic", depot.url(), "make", "2025-9", "proj"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }

  // A fresh copy of the deposit in in/, and an empty out/.
  void SetUp() override {
    std::filesystem::copy(*made_ / "lic", dir_ / "in");
    test::make_dirs(dir_ / "out");
  }

  RunResult verify(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--input-folder", "in", "--output-folder", "out", "verify"};
    args.insert(args.end(), extra.begin(), extra.end());
    return vorbix(dir_.path(), args);
  }

  void with_notary_key() {
    std::filesystem::copy_file(keys().notary_private,
                               dir_ / ("in/private-" + std::string(Depot::kCertificate) + ".key"));
  }

  announcement::Announcement announcement() const { return announcement::Announcement::read(dir_ / "in/proj.json"); }

  // Every file of in/ and out/ with its contents, to show nothing was written.
  std::vector<std::pair<std::string, std::string>> files() const {
    auto in = files_below(dir_ / "in");
    auto out = files_below(dir_ / "out");
    in.insert(in.end(), out.begin(), out.end());
    std::sort(in.begin(), in.end());
    return in;
  }

  static TempDir* made_;
  TempDir dir_;
};

TempDir* Verify::made_ = nullptr;

const std::string kNoKey =
    "5. Inhoud van het depotobject: niet uitgevoerd (geen sleutel: geef KEY_FILE op of plaats "
    "'in/private-NOT-2025-07.key')\n";

TEST_F(Verify, AMadeDepositIsWholeForTheLicensorAndTheNotary) {
  const auto before = files();
  const auto licensor = verify({"proj.json"});
  ASSERT_EQ(licensor.status, 0) << licensor.out << licensor.err;
  EXPECT_EQ(test::after_header(licensor.out),
            "1. Aanmeldbericht 'in/proj.json': ok\n"
            "2. Depotobject 'in/proj.bin': ok\n"
            "3. Fingerprint 'in/proj.csv': ok\n"
            "4. Archief 'in/proj.zip': ok\n" +
                kNoKey + "Het depot is compleet: 4 van 5 controles uitgevoerd, alle in orde\n");
  EXPECT_EQ(licensor.err, "");

  // The notary: the key beside the announcement, or named (in the input
  // folder, or absolute).
  std::filesystem::copy_file(keys().notary_private, dir_ / "in/mine.key");
  const std::string session = unwrap_with_openssl(dir_, announcement().KEY);
  for (const auto& [extra, shown] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "in/private-NOT-2025-07.key"},
           {{"mine.key"}, "in/mine.key"},
           {{keys().notary_private}, keys().notary_private}}) {
    SCOPED_TRACE(shown);
    if (extra.empty()) with_notary_key();
    const auto notary = verify(extra.empty() ? std::vector<std::string>{"proj.json"}
                                             : std::vector<std::string>{"proj.json", extra[0]});
    ASSERT_EQ(notary.status, 0) << notary.out << notary.err;
    EXPECT_THAT(test::after_header(notary.out),
                testing::EndsWith("4. Archief 'in/proj.zip': ok\n"
                                  "5. Inhoud van het depotobject met sleutel '" + shown + "': ok\n"
                                  "Het depot is compleet: 5 van 5 controles uitgevoerd, alle in orde\n"));
    EXPECT_THAT(notary.out + notary.err, Not(HasSubstr(session)));
    std::filesystem::remove(dir_ / ("in/private-" + std::string(Depot::kCertificate) + ".key"));
  }

  // The notary who received B.bin, B.csv and B.json only: the archive is
  // read from the decrypted stream itself.
  with_notary_key();
  std::filesystem::rename(dir_ / "in/proj.zip", dir_ / "proj.zip");
  const auto received = verify({"proj.json"});
  ASSERT_EQ(received.status, 0) << received.out << received.err;
  EXPECT_THAT(received.out,
              HasSubstr("4. Archief 'in/proj.zip': niet uitgevoerd (geen archief naast het depotobject)\n"
                        "5. Inhoud van het depotobject met sleutel 'in/private-NOT-2025-07.key': ok\n"
                        "Het depot is compleet: 4 van 5 controles uitgevoerd, alle in orde\n"));
  std::filesystem::rename(dir_ / "proj.zip", dir_ / "in/proj.zip");

  // -j: one document instead of the lines.
  const auto j = verify({"-j", "proj.json"});
  ASSERT_EQ(j.status, 0) << j.out << j.err;
  const json doc = test::json_of(j.out);
  EXPECT_EQ(doc["whole"], true);
  EXPECT_EQ(doc["failed"], 0);
  ASSERT_EQ(doc["checks"].size(), 5u);
  for (const auto& c : doc["checks"]) EXPECT_EQ(c["outcome"], "ok") << c.dump();
  EXPECT_THAT(j.out, Not(HasSubstr("1. Aanmeldbericht")));

  std::filesystem::remove(dir_ / ("in/private-" + std::string(Depot::kCertificate) + ".key"));
  std::filesystem::remove(dir_ / "in/mine.key");
  EXPECT_EQ(files(), before);  // nothing written, in out/ or beside the deposit
}

// Each kind of damage, with the key: which checks fail and what they say.
TEST_F(Verify, EachDamageIsNamedByItsCheck) {
  const auto flip = [](const std::string& path, std::size_t at) {
    std::string bytes = test::read_file(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    test::write_file(path, bytes);
  };
  // The fingerprint rewritten without the line of a.txt or with one more,
  // and announced as it now is: only the comparisons see it.
  const auto rewrite_inventory = [](Verify& t, const std::function<void(std::string&)>& edit) {
    std::string csv = test::read_file(t.dir_ / "in/proj.csv");
    edit(csv);
    test::write_file(t.dir_ / "in/proj.csv", csv);
    announcement::Announcement a = t.announcement();
    a.FINGERPRINT = md5_of(t.dir_ / "in/proj.csv");
    a.FILE_COUNT = static_cast<std::uint64_t>(std::count(csv.begin(), csv.end(), '\n')) - 2;
    a.write(t.dir_ / "in/proj.json");
  };
  struct Case {
    const char* name;
    std::function<void(Verify&)> damage;
    std::vector<std::string> outcomes;  // of checks 1 to 5
    std::string says;                   // in the text of the failing checks
  };
  const std::string fail = "mislukt";
  const std::vector<Case> cases = {
      {"FlippedByteInTheObject",
       [&](Verify& t) { flip(t.dir_ / "in/proj.bin", 32 + 1024 * 1024 + 16 + 7); },
       {"ok", fail, "ok", "ok", fail},
       "Decryption error (chunk 2): Cipher bytes fail verification."},
      {"FlippedByteInTheInventory",
       [&](Verify& t) {
         std::string csv = test::read_file(t.dir_ / "in/proj.csv");
         char& digit = csv[csv.find(md5_of(t.dir_ / "proj/a.txt")) + 3];
         digit = digit == '0' ? '1' : '0';
         test::write_file(t.dir_ / "in/proj.csv", csv);
       },
       {"ok", "ok", fail, fail, fail},
       "gewijzigd: a.txt"},
      {"FlippedByteInTheArchive",
       [&](Verify& t) {
         // In the data of big.bin, most of the archive.
         flip(t.dir_ / "in/proj.zip", std::filesystem::file_size(t.dir_ / "in/proj.zip") / 2);
       },
       {"ok", "ok", "ok", fail, fail},
       "verschilt van 'in/proj.zip' vanaf byte"},
      {"MissingEntry",
       [&](Verify& t) {
         rewrite_inventory(t, [](std::string& csv) {
           const auto at = csv.find("a.txt");
           const auto start = csv.rfind('\n', at) + 1;
           csv.erase(start, csv.find('\n', at) + 1 - start);
         });
       },
       {"ok", "ok", "ok", fail, fail},
       "toegevoegd: a.txt"},
      {"ExtraEntry",
       [&](Verify& t) {
         rewrite_inventory(t, [](std::string& csv) {
           const auto at = csv.find("a.txt");
           const auto start = csv.rfind('\n', at) + 1;
           std::string line = csv.substr(start, csv.find('\n', at) + 1 - start);
           line.replace(line.find("a.txt"), 5, "z.txt");
           csv += line;
         });
       },
       {"ok", "ok", "ok", fail, fail},
       "verwijderd: z.txt"},
      {"FileCountOffByOne",
       [](Verify& t) {
         announcement::Announcement a = t.announcement();
         a.FILE_COUNT += 1;
         a.write(t.dir_ / "in/proj.json");
       },
       {"ok", "ok", fail, "ok", "ok"},
       "records, verwacht FILE_COUNT + 1 = "},
      {"WrongKey",
       [](Verify& t) {
         std::filesystem::remove(t.dir_ / ("in/private-" + std::string(Depot::kCertificate) + ".key"));
         std::filesystem::copy_file(keys().stranger_private,
                                    t.dir_ / ("in/private-" + std::string(Depot::kCertificate) + ".key"));
       },
       {"ok", "ok", "ok", "ok", fail},
       "5. Inhoud van het depotobject met sleutel 'in/private-NOT-2025-07.key': error:"},
      {"CutContainer",
       [](Verify& t) {
         std::filesystem::resize_file(t.dir_ / "in/proj.bin",
                                      std::filesystem::file_size(t.dir_ / "in/proj.bin") - 10);
         announcement::Announcement a = t.announcement();
         a.CHECKSUM = md5_of(t.dir_ / "in/proj.bin");  // only the length gives it away
         a.write(t.dir_ / "in/proj.json");
       },
       {"ok", fail, "ok", "ok", fail},
       "past niet bij de"},
      {"MissingObject",
       [](Verify& t) { std::filesystem::remove(t.dir_ / "in/proj.bin"); },
       {fail, fail, "ok", "ok", fail},
       "depotobject 'in/proj.bin' ontbreekt"},
      {"UnreadableAnnouncement",
       [](Verify& t) { test::write_file(t.dir_ / "in/proj.json", "{"); },
       {fail, "niet uitgevoerd", "niet uitgevoerd", "niet uitgevoerd", "niet uitgevoerd"},
       "2. Depotobject: niet uitgevoerd (het aanmeldbericht is niet leesbaar)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "in");
    std::filesystem::copy(*made_ / "lic", dir_ / "in");
    std::filesystem::copy(*made_ / "proj", dir_ / "proj", std::filesystem::copy_options::recursive |
                                                            std::filesystem::copy_options::overwrite_existing);
    with_notary_key();
    c.damage(*this);
    const auto before = files();

    const auto text = verify({"proj.json"});
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    EXPECT_THAT(text.out, HasSubstr(c.says));
    const auto failed = std::count(c.outcomes.begin(), c.outcomes.end(), fail);
    EXPECT_THAT(text.out, testing::EndsWith("Het depot is niet compleet: " + std::to_string(failed) +
                                            " van 5 controles mislukt\n"));

    const auto j = verify({"proj.json", "--json"});
    EXPECT_EQ(j.status, 1);
    const json doc = test::json_of(j.out);
    std::vector<std::string> outcomes;
    for (const auto& check : doc["checks"]) outcomes.push_back(check["outcome"]);
    EXPECT_EQ(outcomes, c.outcomes) << doc.dump(2);
    EXPECT_EQ(doc["whole"], false);
    EXPECT_EQ(doc["failed"], failed);

    EXPECT_EQ(files(), before);
  }
}

// With the key, B.bin and B.zip are read in one pass: a chunk that does not
// open ends the comparison but not the checksum of the whole object nor the
// hashing of B.zip, and the bytes of B.zip read first (its central directory
// and end record) are compared as well as the rest.
TEST_F(Verify, OnePassStillNamesEveryFinding) {
  const auto flip = [](const std::string& path, std::uint64_t at) {
    std::string bytes = test::read_file(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    test::write_file(path, bytes);
  };
  struct Case {
    const char* name;
    std::function<void(Verify&)> damage;
    std::function<std::vector<std::string>(Verify&)> says;  // lines of the output
  };
  const std::vector<Case> cases = {
      {"FlippedByteInTheFirstChunk",
       [&](Verify& t) { flip(t.dir_ / "in/proj.bin", 32 + 100); },
       [](Verify& t) {
         return std::vector<std::string>{
             "2. Depotobject 'in/proj.bin': checksum " + md5_of(t.dir_ / "in/proj.bin") +
                 " komt niet overeen met CHECKSUM " + t.announcement().CHECKSUM + "\n",
             "3. Fingerprint 'in/proj.csv': ok\n4. Archief 'in/proj.zip': ok\n",
             "5. Inhoud van het depotobject met sleutel 'in/private-NOT-2025-07.key': "
             "Decryption error (chunk 1): Cipher bytes fail verification.\n"};
       }},
      {"FlippedByteInTheArchivesEndRecord",
       [&](Verify& t) {
         // The entry count of this disk: the end record no longer holds.
         flip(t.dir_ / "in/proj.zip", std::filesystem::file_size(t.dir_ / "in/proj.zip") - 22 + 8);
       },
       [](Verify& t) {
         const std::uint64_t at = std::filesystem::file_size(t.dir_ / "in/proj.zip") - 22 + 8;
         return std::vector<std::string>{
             "2. Depotobject 'in/proj.bin': ok\n",
             "4. Archief 'in/proj.zip': ZIP archive 'in/proj.zip' is damaged: its end of central "
             "directory record cannot be read\n",
             "5. Inhoud van het depotobject met sleutel 'in/private-NOT-2025-07.key': verschilt van "
             "'in/proj.zip' vanaf byte " + std::to_string(at) + "\n"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "in");
    std::filesystem::copy(*made_ / "lic", dir_ / "in");
    with_notary_key();
    c.damage(*this);
    const auto before = files();
    const auto r = verify({"proj.json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const auto& line : c.says(*this)) EXPECT_THAT(r.out, HasSubstr(line));
    EXPECT_EQ(files(), before);
  }
}

// A deposit larger than what the pass keeps of B.zip at a time: its end
// records are read ahead of the pass, the window fills and is let go as the
// entries are hashed (a compressible one hashes many more bytes than it
// takes), with B.zip and without it.
TEST_F(Verify, ADepositLargerThanThePassKeepsIsReadWhole) {
  test::make_dirs(dir_ / "large/sub");
  test::write_file(dir_ / "large/noise.bin", test::pseudo_random(11 * 1024 * 1024 + 5));
  test::write_file(dir_ / "large/sub/zeros.txt", std::string(40 * 1024 * 1024, '0'));
  test::write_file(dir_ / "large/tail.txt", "the last entry\n");
  test::make_dirs(dir_ / "store");
  test::make_dirs(dir_ / "big");
  {
    Depot depot(dir_ / "store");
    const auto made =
        vorbix(dir_.path(), {"--output-folder", "big", depot.url(), "make", "2025-9", "large"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::filesystem::copy_file(keys().notary_private,
                             dir_ / ("big/private-" + std::string(Depot::kCertificate) + ".key"));
  const auto run = [&] {
    return vorbix(dir_.path(), {"--input-folder", "big", "--output-folder", "out", "verify", "large.json"});
  };
  const auto whole = run();
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_THAT(whole.out, HasSubstr("Het depot is compleet: 5 van 5 controles uitgevoerd, alle in orde\n"));

  // A flipped byte well past the first window: B.zip's check names its
  // entry, the comparison the byte.
  const std::uint64_t at = 9 * 1024 * 1024 + 77;
  std::string zip = test::read_file(dir_ / "big/large.zip");
  zip[at] = static_cast<char>(zip[at] ^ 0x01);
  test::write_file(dir_ / "big/large.zip", zip);
  const auto flipped = run();
  EXPECT_EQ(flipped.status, 1) << flipped.out << flipped.err;
  EXPECT_THAT(flipped.out, HasSubstr("4. Archief 'big/large.zip': ZIP entry 'large/noise.bin' in 'big/large.zip' "
                                     "is damaged: its CRC-32 does not match its contents\n"));
  EXPECT_THAT(flipped.out, HasSubstr("verschilt van 'big/large.zip' vanaf byte " + std::to_string(at) + "\n"));
  EXPECT_THAT(flipped.out, testing::EndsWith("Het depot is niet compleet: 2 van 5 controles mislukt\n"));

  std::filesystem::remove(dir_ / "big/large.zip");
  const auto received = run();
  ASSERT_EQ(received.status, 0) << received.out << received.err;
  EXPECT_THAT(received.out, HasSubstr("Het depot is compleet: 4 van 5 controles uitgevoerd, alle in orde\n"));
}

TEST_F(Verify, CommandLineErrors) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a.json", "k.key", "extra"},
        std::vector<std::string>{"--nope", "proj.json"}}) {
    const auto r = verify(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Usage: vorbix verify"));
  }
  const auto help = vorbix(dir_.path(), {"--help"});
  EXPECT_THAT(help.out, HasSubstr("Controleer een depot aan de hand van een aanmeldbericht"));
}

}  // namespace
}  // namespace vorbix
