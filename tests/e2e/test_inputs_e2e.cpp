// Input files that are no regular files, through the built program: verify,
// from-announcement, key and send given a named pipe (which no one ever
// opens for writing), a folder, a device or an oversized file in the place of
// an announcement, a key file or a file of the deposit. Each command must end
// on its own, at once, with an error that says what is wrong; a command that
// waits is killed at the deadline and the case fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "announcement.hpp"
#include "crypto/checksum.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"
#include "crypto/vault.hpp"
#include "crypto/wrap.hpp"
#include "inventory/csv.hpp"
#include "support/testutil.hpp"
#include "ui/reporter.hpp"

namespace vorbix {
namespace {

using test::TempDir;
using testing::HasSubstr;

// Far beyond what any of these commands needs on a busy machine; reached
// only by a command that waits for a writer or reads without end.
constexpr int kDeadlineSeconds = 60;

test::RunResult vorbix(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), VORBIX_BIN);
  test::RunOptions options;
  options.cwd = cwd;
  options.env["VORBIX_HOST"] = std::nullopt;
  options.timeout_seconds = kDeadlineSeconds;
  return test::run(args, options);
}

enum class Kind { kPipe, kFolder, kDevice, kTwoMiB };

// Puts an entry of `kind` in the place of `path`.
void replace_with(const std::string& path, Kind kind) {
  std::filesystem::remove(path);
  switch (kind) {
    case Kind::kPipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::kFolder: test::make_dirs(path); break;
    // Reads of it never end.
    case Kind::kDevice: std::filesystem::create_symlink("/dev/zero", path); break;
    case Kind::kTwoMiB: test::write_file(path, std::string(2u << 20, ' ')); break;
  }
}

// A whole deposit in in/ (D123.bin, .csv, .zip and .json for certificate N7,
// and the notary's in/private-N7.key), made in-process, and an empty out/.
class NotRegularInputs : public testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    const auto r = test::sh("openssl genrsa -out notary.key 2048 2>/dev/null && "
                            "openssl rsa -in notary.key -pubout -out notary.pub 2>/dev/null",
                            {.cwd = keys_->path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void make_deposit() {
    std::filesystem::remove_all(dir_ / "in");
    std::filesystem::remove_all(dir_ / "out");
    test::make_dirs(dir_ / "in");
    test::make_dirs(dir_ / "out");
    const std::string zip = dir_ / "in/D123.zip";
    const auto made = test::run({"python3", "-c",
                                 "import sys, zipfile\n"
                                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                 "    z.writestr('proj/a.txt', b'alpha\\n')\n",
                                 zip});
    ASSERT_EQ(made.status, 0) << made.err;
    inventory::write_file_list(dir_ / "in/D123.csv",
                        {{.folder = "proj", .file = "a.txt", .size = 6,
                          .hash = "9f9f90dbe3e5ee1218c86b8839db1995"}});
    ui::NullReporter quiet;
    const auto session = crypto::vault::encrypt(zip, dir_ / "in/D123.bin", quiet);
    const auto pub = crypto::key::public_key_from_pem(test::read_file(*keys_ / "notary.pub"));
    announcement::Announcement a = announcement::Announcement::create("D123", "2026-12-15 12:00:00 +00:00", "2.0.5");
    a.CERTIFICAAT = "N7";
    a.DEPOT = "12345";
    a.FILE_COUNT = 0;
    a.CHECKSUM = crypto::calculate_file_checksum(dir_ / "in/D123.bin");
    a.FINGERPRINT = crypto::calculate_file_checksum(dir_ / "in/D123.csv");
    a.KEY = crypto::hex::encode(crypto::encrypt::encrypt_data(pub.get(), session.span()));
    object_key_ = a.KEY;
    a.write(dir_ / "in/D123.json");
    std::filesystem::copy_file(*keys_ / "notary.key", dir_ / "in/private-N7.key");
  }

  TempDir dir_;
  std::string object_key_;
  static TempDir* keys_;
};

TempDir* NotRegularInputs::keys_ = nullptr;

enum class Command { kVerify, kFromAnnouncement, kKey, kSend };

std::vector<std::string> args_of(Command command, const std::string& object_key) {
  const std::vector<std::string> folders = {"--input-folder", "in", "--output-folder", "out"};
  std::vector<std::string> args;
  switch (command) {
    case Command::kVerify: args = {"verify", "D123.json"}; break;
    case Command::kFromAnnouncement: args = {"from-announcement", "D123.json"}; break;
    case Command::kKey: return {"key", object_key, "in/private-N7.key"};
    // Nothing is sent: the files are read first, and refused.
    case Command::kSend: args = {"http://127.0.0.1:9/", "send", "D123.json", "private-N7.key"}; break;
  }
  args.insert(args.begin(), folders.begin(), folders.end());
  return args;
}

TEST_F(NotRegularInputs, TheDepositAsMadeIsWhole) {
  // The cases below each spoil one file of this deposit.
  make_deposit();
  const auto r = vorbix(args_of(Command::kVerify, object_key_), dir_.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Het depot is compleet: 5 van 5 controles uitgevoerd, alle in orde\n"));
}

struct Case {
  const char* name;
  Command command;
  const char* file;  // in in/
  Kind kind;
  std::string expected;  // in standard output (verify) or as the error
};

TEST_F(NotRegularInputs, AreRefusedAtOnceSayingWhatTheyAre) {
  const std::string kPipe = "is geen gewoon bestand maar een named pipe";
  const std::string kDevice = "is geen gewoon bestand maar een apparaat";
  const std::string kJson = "'in/D123.json' ";
  const std::string kKeyFile = "'in/private-N7.key' ";
  const std::string kObject = "Checksum of 'in/D123.bin' failed: geen gewoon bestand maar ";
  const std::string kLargeJson = kJson + "is te groot voor een aanmeldbericht (meer dan 1 MiB)";
  const std::string kLargeKey = kKeyFile + "is te groot voor een sleutelbestand (meer dan 1 MiB)";
  const std::vector<Case> cases = {
      {"VerifyAnnouncementPipe", Command::kVerify, "D123.json", Kind::kPipe,
       "1. Aanmeldbericht 'in/D123.json': " + kJson + kPipe + "\n"},
      {"VerifyAnnouncementDevice", Command::kVerify, "D123.json", Kind::kDevice,
       "1. Aanmeldbericht 'in/D123.json': " + kJson + kDevice + "\n"},
      {"VerifyAnnouncementFolder", Command::kVerify, "D123.json", Kind::kFolder,
       "1. Aanmeldbericht 'in/D123.json': Is a directory\n"},
      {"VerifyAnnouncementTwoMiB", Command::kVerify, "D123.json", Kind::kTwoMiB,
       "1. Aanmeldbericht 'in/D123.json': " + kLargeJson + "\n"},
      // Without a key to open it (the key is spoilt too), B.bin is read
      // for its checksum alone.
      {"VerifyObjectPipe", Command::kVerify, "D123.bin", Kind::kPipe,
       "2. Depotobject 'in/D123.bin': " + kObject + "een named pipe\n"},
      {"VerifyObjectDevice", Command::kVerify, "D123.bin", Kind::kDevice,
       "2. Depotobject 'in/D123.bin': " + kObject + "een apparaat\n"},
      {"VerifyInventoryPipe", Command::kVerify, "D123.csv", Kind::kPipe,
       "3. Fingerprint 'in/D123.csv': Checksum of 'in/D123.csv' failed: geen gewoon bestand maar "
       "een named pipe\n"},
      {"VerifyInventoryDevice", Command::kVerify, "D123.csv", Kind::kDevice,
       "3. Fingerprint 'in/D123.csv': Checksum of 'in/D123.csv' failed: geen gewoon bestand maar "
       "een apparaat\n"},
      {"VerifyArchivePipe", Command::kVerify, "D123.zip", Kind::kPipe,
       "4. Archief 'in/D123.zip': 'in/D123.zip' " + kPipe + "\n"},
      {"VerifyArchiveDevice", Command::kVerify, "D123.zip", Kind::kDevice,
       "4. Archief 'in/D123.zip': 'in/D123.zip' " + kDevice + "\n"},
      {"VerifyKeyPipe", Command::kVerify, "private-N7.key", Kind::kPipe,
       "5. Inhoud van het depotobject met sleutel 'in/private-N7.key': " + kKeyFile + kPipe + "\n"},
      {"VerifyKeyTwoMiB", Command::kVerify, "private-N7.key", Kind::kTwoMiB,
       "5. Inhoud van het depotobject met sleutel 'in/private-N7.key': " + kLargeKey + "\n"},
      {"FromAnnouncementPipe", Command::kFromAnnouncement, "D123.json", Kind::kPipe, kJson + kPipe},
      {"FromAnnouncementDevice", Command::kFromAnnouncement, "D123.json", Kind::kDevice,
       kJson + kDevice},
      {"FromAnnouncementFolder", Command::kFromAnnouncement, "D123.json", Kind::kFolder,
       "Is a directory"},
      {"FromAnnouncementTwoMiB", Command::kFromAnnouncement, "D123.json", Kind::kTwoMiB, kLargeJson},
      {"FromObjectPipe", Command::kFromAnnouncement, "D123.bin", Kind::kPipe, kObject + "een named pipe"},
      {"FromObjectDevice", Command::kFromAnnouncement, "D123.bin", Kind::kDevice, kObject + "een apparaat"},
      {"FromObjectFolder", Command::kFromAnnouncement, "D123.bin", Kind::kFolder, "Is a directory"},
      {"FromKeyPipe", Command::kFromAnnouncement, "private-N7.key", Kind::kPipe, kKeyFile + kPipe},
      {"FromKeyDevice", Command::kFromAnnouncement, "private-N7.key", Kind::kDevice, kKeyFile + kDevice},
      {"FromKeyTwoMiB", Command::kFromAnnouncement, "private-N7.key", Kind::kTwoMiB, kLargeKey},
      {"KeyPipe", Command::kKey, "private-N7.key", Kind::kPipe, kKeyFile + kPipe},
      {"KeyDevice", Command::kKey, "private-N7.key", Kind::kDevice, kKeyFile + kDevice},
      {"KeyFolder", Command::kKey, "private-N7.key", Kind::kFolder, "Is a directory"},
      {"KeyTwoMiB", Command::kKey, "private-N7.key", Kind::kTwoMiB, kLargeKey},
      {"SendAnnouncementPipe", Command::kSend, "D123.json", Kind::kPipe, kJson + kPipe},
      {"SendAnnouncementDevice", Command::kSend, "D123.json", Kind::kDevice, kJson + kDevice},
      {"SendKeyPipe", Command::kSend, "private-N7.key", Kind::kPipe, kKeyFile + kPipe},
      {"SendKeyDevice", Command::kSend, "private-N7.key", Kind::kDevice, kKeyFile + kDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_deposit();
    replace_with(dir_ / ("in/" + std::string(c.file)), c.kind);
    if (c.command == Command::kVerify && std::string(c.file) == "D123.bin") {
      // Spoilt too, so that B.bin is not opened through the key first.
      std::filesystem::remove(dir_ / "in/private-N7.key");
    }
    const auto r = vorbix(args_of(c.command, object_key_), dir_.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (c.command == Command::kVerify) {
      EXPECT_THAT(r.out, HasSubstr(c.expected));
      EXPECT_THAT(r.out, HasSubstr("Het depot is niet compleet: 1 van 5 controles mislukt\n"));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, "Error: " + c.expected + "\n") << r.out;
    }
    EXPECT_TRUE(test::listing(dir_ / "out").empty());
  }
}

// A container read from a pipe stays decrypt's to take (its own input); a
// deposit object named by an announcement is a file of the deposit.
TEST_F(NotRegularInputs, DecryptStillTakesItsKeyFromStandardInput) {
  make_deposit();
  const auto unwrapped = vorbix({"key", object_key_, "in/private-N7.key"}, dir_.path());
  ASSERT_EQ(unwrapped.status, 0) << unwrapped.err;
  const std::string prefix = "Ontsleutelde sessie key: ";
  const auto at = unwrapped.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << unwrapped.out;
  const std::string session = unwrapped.out.substr(at + prefix.size(), 64);
  test::RunOptions options;
  options.cwd = dir_.path();
  options.input = session + "\n";
  options.timeout_seconds = kDeadlineSeconds;
  const auto r = test::run({VORBIX_BIN, "--input-folder", "in", "--output-folder", "out", "decrypt",
                            "D123.bin", "-"},
                           options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(test::read_file(dir_ / "out/D123.zip"), test::read_file(dir_ / "in/D123.zip"));
}

}  // namespace
}  // namespace vorbix
