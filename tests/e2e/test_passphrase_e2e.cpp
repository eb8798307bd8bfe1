// Private keys protected by a passphrase, through the built programs: cert
// --passphrase writes one, every reader of a private key opens it (a key
// encrypted by the openssl command too) with --passphrase-file or at a
// terminal prompt that does not echo, and nothing ever shows the passphrase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pty.hpp"
#include "support/testutil.hpp"
#include "support/wait.hpp"

namespace vorbix {
namespace {

// A shell pipe stage that writes its input as lowercase hexadecimal text on
// one line, with coreutils' od.
const std::string kToHex = " | od -An -v -tx1 | tr -d ' \\n'";

using test::RunResult;
using test::TempDir;
using testing::HasSubstr;
using testing::Not;

const std::string kNotaryWord = "notaris: zeer geheim";
const std::string kLicensorWord = "licentiegever 2026";

RunResult vorbix(const std::string& cwd, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), VORBIX_BIN);
  return test::run(args, {.cwd = cwd,
                          .env = {{"VORBIX_HOST", std::nullopt}, {"VORBIX_KEY", std::nullopt}},
                          .input = input});
}

// A notary's and a licensor's pair, each made by cert --passphrase with the
// passphrase piped in, a deposit made for the notary, and the passphrases
// in files for --passphrase-file.
class Passphrases : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const TempDir& d = *dir_;
    for (const auto& [folder, word] : {std::pair{"notary", kNotaryWord}, {"licensor", kLicensorWord}}) {
      test::make_dirs(d / folder);
      const RunResult r = vorbix(d.path(), {"--output-folder", folder, "cert", "--passphrase"}, word + "\n");
      ASSERT_EQ(r.status, 0) << r.err;
      made_[folder] = r;
      test::write_file(d / (std::string(folder) + ".pw"), word + "\nthe second line is not read\n");
    }
    test::write_file(d / "proj/a.txt", "alpha\n");
    test::write_file(d / "proj/sub/b.txt", "bravo\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string at(const std::string& name) { return *dir_ / name; }

  static inline TempDir* dir_ = nullptr;
  static inline std::map<std::string, RunResult> made_;
};

TEST_F(Passphrases, CertFromAPipeWritesAnEncryptedKeyThatOpensslOpens) {
  for (const auto& [folder, word] : {std::pair{"notary", kNotaryWord}, {"licensor", kLicensorWord}}) {
    SCOPED_TRACE(folder);
    const RunResult& r = made_.at(folder);
    EXPECT_EQ(test::after_header(r.out),
              "Private key opgeslagen in " + std::string(folder) + "/private.key\n"
              "Public key opgeslagen in " + folder + "/public.key\n"
              "Certificaat opgeslagen in: " + std::filesystem::canonical(at(folder)).string() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, Not(HasSubstr(word)));
    const std::string priv = at(std::string(folder) + "/private.key");
    EXPECT_EQ(test::mode_of(priv), 0600u);
    EXPECT_THAT(test::read_file(priv), testing::StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    EXPECT_THAT(test::read_file(at(std::string(folder) + "/public.key")),
                testing::StartsWith("-----BEGIN PUBLIC KEY-----\n"));
    // openssl opens it with the passphrase and derives the public key beside it.
    const RunResult opened = test::sh("openssl pkey -in private.key -passin file:../" +
                                          std::string(folder) + ".pw -pubout",
                                      {.cwd = at(folder)});
    ASSERT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, test::read_file(at(std::string(folder) + "/public.key")));
    EXPECT_NE(test::sh("openssl pkey -in private.key -passin pass:fout -noout", {.cwd = at(folder)}).status, 0);
  }
}

TEST_F(Passphrases, EveryReaderOpensTheKeyWithPassphraseFile) {
  // vorbix-depot on loopback, for the notary's and the licensor's public keys.
  test::make_dirs(at("store"));
  test::Process depot({VORBIX_DEPOT_BIN, "--notary-key", at("notary/public.key"), "--certificate", "N7",
                       "--licensor-key", at("licensor/public.key"), "--storage", at("store"), "--port", "0"});
  const std::string line = depot.read_line();
  const std::string marker = "vorbix-depot listening on ";
  ASSERT_THAT(line, testing::StartsWith(marker));
  const std::string url = line.substr(marker.size());

  TempDir work;
  ASSERT_EQ(test::run({"cp", "-r", at("proj"), work / "proj"}).status, 0);
  const RunResult made = vorbix(work.path(), {url, "make", "7", "proj"});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto announcement = nlohmann::json::parse(test::read_file(work / "proj.json"));
  const std::string object_key = announcement["KEY"];

  // send signs with the licensor's encrypted key.
  const RunResult sent = vorbix(work.path(), {"--passphrase-file", at("licensor.pw"), url, "send",
                                              "proj.json", at("licensor/private.key")});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_THAT(sent.out, HasSubstr("\"STATUS\":\"ontvangen\""));

  // key, as openssl unwraps it with the same key and passphrase.
  const RunResult key = vorbix(work.path(), {"--passphrase-file", at("notary.pw"), "key", object_key,
                                             at("notary/private.key")});
  ASSERT_EQ(key.status, 0) << key.err;
  const RunResult ossl = test::sh(
      "printf %s " + test::quote(object_key) + " | python3 -c " +
          test::quote("import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))") +
          " > wrapped.bin && "
      "openssl pkeyutl -decrypt -inkey " + test::quote(at("notary/private.key")) + " -passin file:" +
          test::quote(at("notary.pw")) +
          " -in wrapped.bin -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256" + kToHex +
          " && echo",
      {.cwd = work.path()});
  ASSERT_EQ(ossl.status, 0) << ossl.err;
  EXPECT_EQ(test::after_header(key.out), "Ontsleutelde sessie key: " + ossl.out);

  // from-announcement and verify with the notary's default key file.
  ASSERT_EQ(test::run({"cp", at("notary/private.key"), work / "private-N7.key"}).status, 0);
  test::make_dirs(work / "out");
  const RunResult opened = vorbix(work.path(), {"--passphrase-file", at("notary.pw"), "--output-folder",
                                                "out", "from-announcement", "proj.json"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(test::read_file(work / "out/proj.zip"), test::read_file(work / "proj.zip"));
  const RunResult verified = vorbix(work.path(), {"--passphrase-file", at("notary.pw"), "verify", "proj.json"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("Het depot is compleet"));

  // The passphrases stand in no output and no header ("Commando: " names the file only).
  for (const RunResult* r : {&sent, &key, &opened, &verified}) {
    for (const std::string& word : {kNotaryWord, kLicensorWord}) {
      EXPECT_THAT(r->out + r->err, Not(HasSubstr(word)));
    }
  }
  EXPECT_THAT(key.out, HasSubstr("Commando: " + std::string(VORBIX_BIN) + " --passphrase-file " + at("notary.pw")));
  EXPECT_EQ(depot.stop(), 0);
  EXPECT_THAT(depot.output(), HasSubstr("POST /api/v1/announce 201\n"));
}

// Where nothing can ask (no terminal, no --passphrase-file), or the
// passphrase is wrong, each reader fails at once naming the key file.
TEST_F(Passphrases, NoWayToAskOrAWrongPassphraseFailsAtOnce) {
  test::write_file(at("wrong.pw"), kNotaryWord + " \n");
  test::write_file(at("empty.pw"), "\nsecond line\n");
  const std::string key_file = at("notary/private.key");
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {"no_way_to_ask", {},
       "Error: '" + key_file + "' is met een wachtwoord beveiligd en er is geen terminal om ernaar te "
       "vragen; geef het met --passphrase-file BESTAND\n"},
      {"wrong", {"--passphrase-file", at("wrong.pw")}, "Error: Het wachtwoord voor '" + key_file + "' is onjuist\n"},
      {"empty_first_line", {"--passphrase-file", at("empty.pw")},
       "Error: Geen wachtwoord gegeven voor '" + key_file + "'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"key", "00", key_file});
    // Standard input has more to read: it is not read, and nothing waits.
    const RunResult r = vorbix(dir_->path(), args, kNotaryWord + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::StartsWith(c.err.substr(0, c.err.size() - 1)));
    EXPECT_THAT(r.out, Not(HasSubstr("Ontsleutelde")));
  }
}

// A key encrypted by the openssl command, in its PKCS#8 and its
// traditional form, opens as one of ours does.
TEST_F(Passphrases, KeysEncryptedByOpensslOpen) {
  TempDir d;
  const RunResult made = test::sh(
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass pass:geheim "
      "-out pkcs8.key && openssl rsa -in pkcs8.key -passin pass:geheim -aes256 -traditional "
      "-passout pass:geheim -out traditional.key 2>/dev/null && "
      "openssl pkey -in pkcs8.key -passin pass:geheim -pubout -out pub.pem && head -c 32 /dev/urandom > s.bin && "
      "openssl pkeyutl -encrypt -pubin -inkey pub.pem -in s.bin -pkeyopt rsa_padding_mode:oaep "
      "-pkeyopt rsa_oaep_md:sha256" + kToHex + " > wrapped.hex && echo >> wrapped.hex && "
      "od -An -v -tx1 s.bin | tr -d ' \\n' > s.hex && echo >> s.hex && "
      "echo geheim > pw",
      {.cwd = d.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string wrapped = test::read_file(d / "wrapped.hex");
  wrapped.pop_back();
  for (const char* file : {"pkcs8.key", "traditional.key"}) {
    SCOPED_TRACE(file);
    const RunResult r = vorbix(d.path(), {"--passphrase-file", "pw", "key", wrapped, file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::after_header(r.out), "Ontsleutelde sessie key: " + test::read_file(d / "s.hex"));
  }
}

// At a terminal the passphrase is asked, on standard error, and what is
// typed is not echoed.
TEST_F(Passphrases, TypedAtTheTerminalWithoutEcho) {
  test::PtyChild child({VORBIX_BIN, "key", "00", "notary/private.key"},
                       {.env = {{"VORBIX_HOST", std::nullopt}}, .cwd = dir_->path()});
  const std::string prompt = "Wachtwoord voor 'notary/private.key': ";
  ASSERT_TRUE(child.read_until([&](const std::string& t) { return t.find(prompt) != std::string::npos; }))
      << child.text();
  ASSERT_FALSE(test::eventually([&] { return child.echoes(); }, [](bool on) { return !on; }))
      << "the terminal still echoes";
  child.type(kNotaryWord + "\n");
  EXPECT_EQ(child.finish(), 1);  // the key opened; "00" is no object key for it
  EXPECT_THAT(child.text(), Not(HasSubstr(kNotaryWord)));
  EXPECT_THAT(child.text(), HasSubstr("Error: error:"));
  EXPECT_THAT(child.text(), Not(HasSubstr("onjuist")));
}

// cert --passphrase at a terminal asks twice; two that differ write nothing.
TEST_F(Passphrases, CertAtTheTerminalAsksTwice) {
  TempDir d;
  for (const bool same : {false, true}) {
    SCOPED_TRACE(same ? "the same" : "different");
    test::PtyChild child({VORBIX_BIN, "cert", "--passphrase"},
                         {.env = {{"VORBIX_HOST", std::nullopt}}, .cwd = d.path()});
    for (const std::string& prompt : {std::string("Wachtwoord: "), std::string("Herhaal wachtwoord: ")}) {
      ASSERT_TRUE(child.read_until([&](const std::string& t) { return t.find(prompt) != std::string::npos; }))
          << child.text();
      ASSERT_FALSE(test::eventually([&] { return child.echoes(); }, [](bool on) { return !on; }))
          << "the terminal still echoes";
      child.type(prompt == "Wachtwoord: " || same ? "een wachtwoord\n" : "een ander wachtwoord\n");
    }
    const int status = child.finish(300);
    EXPECT_THAT(child.text(), Not(HasSubstr("een wachtwoord")));
    EXPECT_THAT(child.text(), Not(HasSubstr("een ander")));
    if (same) {
      EXPECT_EQ(status, 0) << child.text();
      EXPECT_EQ(test::sh("openssl pkey -in private.key -passin 'pass:een wachtwoord' -noout", {.cwd = d.path()}).status, 0);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_THAT(child.text(), HasSubstr("Error: De wachtwoorden komen niet overeen"));
      EXPECT_TRUE(std::filesystem::is_empty(d.path()));
    }
  }
}

// An empty passphrase is refused, and so is --passphrase-file without
// --passphrase (no key meant to be protected is written without it).
TEST_F(Passphrases, CertRefusesAnEmptyOrUnaskedPassphrase) {
  TempDir d;
  test::write_file(d / "pw", "geheim\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {"empty_line", {"cert", "--passphrase"}, "\n", "Error: Een leeg wachtwoord is niet toegestaan\n"},
      {"no_input", {"cert", "--passphrase"}, "", "Error: Geen wachtwoord gelezen van standaardinvoer\n"},
      {"file_without_option", {"--passphrase-file", "pw", "cert"}, "",
       "Error: --passphrase-file maakt bij cert alleen samen met --passphrase een versleutelde sleutel; "
       "geef --passphrase erbij of laat --passphrase-file weg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = vorbix(d.path(), c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::listing(d.path()), std::vector<std::string>{"pw"});
  }
}

}  // namespace
}  // namespace vorbix
