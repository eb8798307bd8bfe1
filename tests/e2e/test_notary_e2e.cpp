// The notary's commands through the built program: key and
// from-announcement, on deposits made in-process for the case at hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "announcement.hpp"
#include "crypto/checksum.hpp"
#include "crypto/wrap.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"
#include "crypto/vault.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::TempDir;
using testing::HasSubstr;

// Runs the built program with `args`, which leave out the program's own name: it is put in front
// here. The command starts in `cwd`, so relative names in the tests, such as in and out, resolve
// against the folder passed, which is the fixture's dir_.
test::RunResult vorbix(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), VORBIX_BIN);
  test::RunOptions options;
  options.cwd = cwd;
  return test::run(args, options);
}

using test::listing;

// Two notaries' key pairs (2048 bits: the size plays no part here), made once.
class NotaryCommands : public testing::Test {
 public:
  // googletest calls this once, before the suite's first test, so the slow key generation is not
  // repeated. The tests read or copy the files in keys_ and leave them unchanged, which keeps one
  // test from affecting the next.
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    for (const char* who : {"notary", "other"}) {
      // The leading std::string makes each + a string append; two plain literals or char pointers
      // cannot be added. For "notary" the command leaves notary.key (private) and notary.pub
      // (public) in the shared folder.
      const auto r = test::sh(std::string("openssl genrsa -out ") + who + ".key 2048 2>/dev/null && "
                              "openssl rsa -in " + who + ".key -pubout -out " + who + ".pub 2>/dev/null",
                              {.cwd = keys_->path()});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string key(const char* name) { return *keys_ / name; }

  // in/D123.bin (the container of a small archive), in/D123.json naming
  // certificate N7, in/private-N7.key and an empty out/. Returns the session
  // key as hex.
  std::string make_deposit(const std::string& base = "D123", const std::string& cert = "N7") {
    // Call this on a fresh dir_ or after removing in/: the copy_file at the end throws when its
    // target already exists, so a second call over an old deposit would fail there.
    test::make_dirs(dir_ / "in");
    test::make_dirs(dir_ / "out");
    // The four signature bytes and 18 zero bytes make 22, the size of a ZIP end record without
    // entries or comment. The string is built in two parts because a literal would be cut at its
    // first NUL when converted.
    plain_ = "PK\x05\x06" + std::string(18, '\0');  // an empty ZIP archive
    test::write_file(dir_ / "plain.zip", plain_);
    ui::NullReporter quiet;  // the chunk counter
    const auto session = crypto::vault::encrypt(dir_ / "plain.zip", dir_ / ("in/" + base + ".bin"), quiet);
    const auto pub = crypto::key::public_key_from_pem(test::read_file(key("notary.pub")));
    announcement::Announcement a = announcement::Announcement::create(base, "2026-12-15 12:00:00 +00:00", "2.0.5");
    a.CERTIFICAAT = cert;
    a.DEPOT = "12345";
    // Taken over the encrypted container, not over plain.zip: from-announcement compares it with
    // the .bin file before it decrypts anything. A test that changes the .bin afterwards therefore
    // causes a mismatch.
    a.CHECKSUM = crypto::calculate_file_checksum(dir_ / ("in/" + base + ".bin"));
    // The session key is wrapped with the public half of notary.key, so the private half unwraps
    // it and other.key does not.
    a.KEY = crypto::hex::encode(crypto::encrypt::encrypt_data(pub.get(), session.span()));
    // Kept so that a test can change a field, such as BASE_NAME or CHECKSUM, and put the result on
    // disk with write_announcement().
    announcement_ = a;
    write_announcement();
    std::filesystem::copy_file(key("notary.key"), dir_ / ("in/private-" + cert + ".key"));
    return crypto::hex::encode(session.span());
  }
  // The file name is fixed, whatever BASE_NAME says. That lets a test store a hostile name inside
  // the announcement while the command line still finds in/D123.json.
  void write_announcement() { announcement_.write(dir_ / "in/D123.json"); }

  // googletest builds a new fixture object for each test, so each starts with its own folder.
  // Cases looped over inside one test share it and have to clean up between rounds.
  TempDir dir_;
  std::string plain_;
  announcement::Announcement announcement_;
  static TempDir* keys_;
};

TempDir* NotaryCommands::keys_ = nullptr;

TEST_F(NotaryCommands, KeyUnwrapsTheObjectKeyInEitherCase) {
  const std::string session = make_deposit();
  std::string upper = announcement_.KEY;
  // The lambda takes unsigned char because toupper has undefined behaviour for negative values
  // other than EOF, which a plain char could hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const std::string& obj : {announcement_.KEY, upper}) {
    const auto r = vorbix({"key", obj, key("notary.key")}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::after_header(r.out), "Ontsleutelde sessie key: " + session + "\n");
    EXPECT_EQ(r.err, "");
  }
  // The printed key is what decrypt takes.
  const auto r = vorbix({"--input-folder", "in", "--output-folder", "out", "decrypt", "D123.bin", session},
                        dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(dir_ / "out/D123.zip"), plain_);
}

TEST_F(NotaryCommands, KeyFailures) {
  make_deposit();
  const std::string k = announcement_.KEY;
  // Placed in the working folder for the successful run at the end of this test, which names the
  // key file without a path.
  test::write_file(dir_ / "notary.key", test::read_file(key("notary.key")));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the whole standard error, or its start when ending in "…"
  };
  // The object key has an even number of digits, so one extra space gives an odd length and that
  // error, while a line end plus a space keeps the length even and the first bad character is
  // reported instead. Positions count from 0: in 12g4 the g is at 2. The object key xyz is bad as
  // well, yet the missing key file is what gets reported, so the file is read first.
  const std::vector<Case> cases = {
      {"TrailingSpace", {"key", k + " ", key("notary.key")}, "Error: Odd number of digits\n"},
      {"TrailingLineEndAndSpace", {"key", k + "\n ", key("notary.key")},
       "Error: Invalid character '\n' at position " + std::to_string(k.size()) + "\n"},
      {"NotHex", {"key", "12g4", key("notary.key")}, "Error: Invalid character 'g' at position 2\n"},
      {"OtherNotary", {"key", k, key("other.key")}, "Error: error:02000…"},
      {"MissingKeyFileBeforeBadObjectKey", {"key", "xyz", "missing.key"}, "Error: No such file or directory\n"},
      {"PublicKeyAsKeyFile", {"key", k, key("notary.pub")}, "Error: error:…"},
      // The key file is taken relative to the working folder, not the input folder.
      {"InputFolderNotApplied", {"--input-folder", "in", "key", k, "private-N7.key"},
       "Error: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = vorbix(c.args, dir_.path());
    EXPECT_EQ(r.status, 1);
    if (c.err.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, hence the 3. "Error: error:02000…"
      // thus checks for the start "Error: error:02000" and leaves the rest of the OpenSSL text
      // open.
      EXPECT_THAT(r.err, testing::StartsWith(c.err.substr(0, c.err.size() - 3)));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_THAT(r.out, testing::Not(HasSubstr("Ontsleutelde")));
  }
  // The counterpart of InputFolderNotApplied: with the same --input-folder, a key file that lies
  // in the working folder is found. This shows that the case above failed on the location and not
  // on the option.
  const auto ok = vorbix({"--input-folder", "in", "key", k, "notary.key"}, dir_.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(NotaryCommands, FromAnnouncementWithDefaultAndGivenKeyFile) {
  make_deposit();
  const std::string other_name = dir_ / "elsewhere.key";
  std::filesystem::copy_file(key("notary.key"), other_name);
  std::filesystem::copy_file(key("notary.key"), dir_ / "in/mine.key");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string key_path;
  };
  // Without an extra argument the key file name follows from the certificate: N7 gives
  // private-N7.key in the input folder. A relative name is also looked up there, unlike with the
  // key command, and an absolute path is used as it stands.
  for (const auto& c : std::vector<Case>{{"Default", {}, "in/private-N7.key"},
                                         {"GivenInInputFolder", {"mine.key"}, "in/mine.key"},
                                         {"Absolute", {other_name}, other_name}}) {
    SCOPED_TRACE(c.name);
    // Removes the previous round's result, so that the comparison at the end of the loop proves
    // that this round wrote the archive.
    std::filesystem::remove(dir_ / "out/D123.zip");
    std::vector<std::string> args = {"--input-folder", "in", "--output-folder", "out",
                                     "from-announcement", "D123.json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = vorbix(args, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing the whole text also fixes the order of the steps: checksum, session key,
    // decryption. The tiny container is shown as 0 MB in the message, while the progress counter
    // ends at 1 of 1MB.
    EXPECT_EQ(test::after_header(r.out),
              "Ontsleutel depotobject uit aanmeldbericht in/D123.json\n"
              "Checksum van het depot-object 'in/D123.bin' komt overeen met de verwachte waarde\n"
              "Ontsleutel session key met privé sleutel notaris: " + c.key_path + "\n"
              "Ontsleutel depotobject 'in/D123.bin' (0 MB) met sessiesleutel naar 'out/D123.zip'\n"
              "\r1 of 1MB  \b\b\n"
              "Bestand ontsleuteld uit aanmeldbericht naar: out/D123.zip\n");
    EXPECT_EQ(r.err, "*");
    EXPECT_EQ(test::read_file(dir_ / "out/D123.zip"), plain_);
  }
}

TEST_F(NotaryCommands, FromAnnouncementNeverPrintsTheSessionKey) {
  const std::string session = make_deposit();
  const auto r = vorbix({"--input-folder", "in", "--output-folder", "out", "from-announcement", "D123.json"},
                        dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string upper = session;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Both streams are searched, and in both letter cases, since the key is hex and would be just as
  // usable in capitals.
  EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr(session)));
  EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr(upper)));
}

// A checksum that does not match stops before the key is read and before
// anything is written.
TEST_F(NotaryCommands, FromAnnouncementChecksumMismatch) {
  make_deposit();
  const std::string mismatch =
      "Checksum van het depot-object 'in/D123.bin' komt niet overeen met de verwachte waarde";
  struct Case {
    const char* name;
    // The fixture is passed in as an argument, so the lambdas need no capture. They run after
    // make_deposit(), as they alter files and fields that it creates.
    std::function<void(NotaryCommands&)> damage;
  };
  // The first case shows that the comparison is case-sensitive: the same digits in capitals count
  // as a mismatch. The second leaves the announcement alone and changes the object instead.
  const std::vector<Case> cases = {
      {"UppercaseChecksum",
       [](NotaryCommands& t) {
         std::transform(t.announcement_.CHECKSUM.begin(), t.announcement_.CHECKSUM.end(),
                        t.announcement_.CHECKSUM.begin(), [](unsigned char c) { return std::toupper(c); });
         t.write_announcement();
       }},
      {"ObjectOneByteLonger",
       [](NotaryCommands& t) {
         test::write_file(t.dir_ / "in/D123.bin", test::read_file(t.dir_ / "in/D123.bin") + "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "in");
    std::filesystem::remove_all(dir_ / "out");
    make_deposit();
    c.damage(*this);
    // The key file is unreadable garbage: reaching it would change the error.
    test::write_file(dir_ / "in/private-N7.key", "not a key");
    const auto r = vorbix({"--input-folder", "in", "--output-folder", "out", "from-announcement", "D123.json"},
                          dir_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + mismatch + "\n");
    // The message is expected twice: as the last line of standard output here, and after "Error: "
    // on standard error above. The leading line end makes sure that it is a line of its own.
    EXPECT_THAT(r.out, testing::EndsWith("\n" + mismatch + "\n"));
    EXPECT_TRUE(listing(dir_ / "out").empty());
  }
}

TEST_F(NotaryCommands, FromAnnouncementRefusesNamesLeavingTheInputFolder) {
  struct Case {
    std::string base, cert, refused;
  };
  // The refusal quotes the offending field. In a/../../D123 the first .. only undoes a/, and the
  // second one leaves the input folder. The two NUL cases pass a length (D123, NUL and x make 6)
  // because a string built from the bare literal would end at the NUL; the message shows that NUL
  // as \0.
  for (const auto& c : std::vector<Case>{{"../D123", "N7", "../D123"},
                                         {"/tmp/D123", "N7", "/tmp/D123"},
                                         {"a/../../D123", "N7", "a/../../D123"},
                                         {"D123", "../N7", "../N7"},
                                         {"D123", "/etc/N7", "/etc/N7"},
                                         // A NUL would cut the path short.
                                         {std::string("D123\0x", 6), "N7", "D123\\0x"},
                                         {"D123", std::string("N7\0", 3), "N7\\0"}}) {
    SCOPED_TRACE(c.refused);
    std::filesystem::remove_all(dir_ / "in");
    std::filesystem::remove_all(dir_ / "out");
    // The deposit is made under its normal names and only the announcement is changed afterwards.
    // Passing the hostile names to make_deposit() would make the test itself write outside in/.
    make_deposit();
    announcement_.BASE_NAME = c.base;
    announcement_.CERTIFICAAT = c.cert;
    write_announcement();
    const auto r = vorbix({"--input-folder", "in", "--output-folder", "out", "from-announcement", "D123.json"},
                          dir_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Onveilige bestandsnaam in aanmeldbericht: " + c.refused + "\n");
    // Nothing follows the opening line, so the names are refused before the checksum step reports
    // anything.
    EXPECT_EQ(test::after_header(r.out), "Ontsleutel depotobject uit aanmeldbericht in/D123.json\n");
    EXPECT_TRUE(listing(dir_ / "out").empty());
  }
  // A relative name that stays inside the input folder works.
  std::filesystem::remove_all(dir_ / "in");
  std::filesystem::remove_all(dir_ / "out");
  make_deposit();
  test::make_dirs(dir_ / "in/sub");
  // Moves just the container; the key file stays directly in in/, where the certificate name
  // leads.
  std::filesystem::rename(dir_ / "in/D123.bin", dir_ / "in/sub/D123.bin");
  announcement_.BASE_NAME = "sub/D123";
  write_announcement();
  const auto r = vorbix({"--input-folder", "in", "--output-folder", "out", "from-announcement", "D123.json"},
                        dir_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The result is out/D123.zip, not out/sub/D123.zip: the folder part of BASE_NAME serves to find
  // the object and is not repeated in the output folder.
  EXPECT_EQ(test::read_file(dir_ / "out/D123.zip"), plain_);
}

TEST_F(NotaryCommands, FromAnnouncementOtherFailures) {
  make_deposit();
  struct Case {
    const char* name;
    // These lambdas capture the test's this pointer and spoil the deposit of the current round, so
    // they have to run after make_deposit().
    std::function<void()> prepare;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {"MissingAnnouncement", [&] { std::filesystem::remove(dir_ / "in/D123.json"); },
       "Error: No such file or directory"},
      {"MissingObject", [&] { std::filesystem::remove(dir_ / "in/D123.bin"); },
       "Error: Checksum of 'in/D123.bin' failed: No such file or directory"},
      {"MissingKeyFile", [&] { std::filesystem::remove(dir_ / "in/private-N7.key"); },
       "Error: No such file or directory"},
      {"OtherNotarysKey",
       [&] {
         // copy_file throws when the target exists, so the right key goes first. The other key is
         // a valid key file, which takes the command past reading it to a failure in the
         // unwrapping.
         std::filesystem::remove(dir_ / "in/private-N7.key");
         std::filesystem::copy_file(key("other.key"), dir_ / "in/private-N7.key");
       },
       "Error: error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "in");
    std::filesystem::remove_all(dir_ / "out");
    make_deposit();
    c.prepare();
    const auto r = vorbix({"--input-folder", "in", "--output-folder", "out", "from-announcement", "D123.json"},
                          dir_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::StartsWith(c.err_start));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("Bestand ontsleuteld")));
    // Holds for the wrong key too, where the checksum has already matched: no output file may be
    // left behind when the session key cannot be unwrapped.
    EXPECT_TRUE(listing(dir_ / "out").empty());
  }
}

}  // namespace
}  // namespace vorbix
