// The notary's side of a deposit: the session key unwrapped, the object's
// file name, the checks of an announcement and the decryption, each told to
// a reporter that keeps what it was told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "announcement.hpp"
#include "crypto/checksum.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"
#include "crypto/vault.hpp"
#include "crypto/wrap.hpp"
#include "deposit/open.hpp"
#include "ui/reporter.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::deposit {
namespace {

using testing::HasSubstr;

using test::error_of;

struct NameCase {
  const char* name;
  std::string filename;
  std::string base;  // "" when it has none
};

class ObjectBaseName : public testing::TestWithParam<NameCase> {};

TEST_P(ObjectBaseName, StemOfTheFinalComponent) {
  const auto& c = GetParam();
  if (!c.base.empty()) {
    EXPECT_EQ(object_base_name(c.filename), c.base);
    return;
  }
  try {
    object_base_name(c.filename);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unable to derive base name from file name");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ObjectBaseName,
    testing::Values(NameCase{"Plain", "deposit.bin", "deposit"},
                    NameCase{"TwoDots", "a.b.bin", "a.b"},
                    NameCase{"NoExtension", "deposit", "deposit"},
                    NameCase{"OnlyLeadingDot", ".bin", ".bin"},
                    NameCase{"TrailingDot", "deposit.", "deposit"},
                    NameCase{"InFolders", "in/sub/x.bin", "x"},
                    NameCase{"Absolute", "/tmp/x.y.bin", "x.y"},
                    NameCase{"TrailingSlash", "dir/x.bin/", "x"},
                    NameCase{"TrailingDotComponent", "dir/x.bin/.", "x"},
                    NameCase{"Empty", "", ""}, NameCase{"Dot", ".", ""},
                    NameCase{"DotDot", "..", ""}, NameCase{"EndsInDotDot", "a/..", ""},
                    NameCase{"Root", "/", ""}, NameCase{"NotUtf8", "x\xff.bin", ""}),
    vorbix::test::CaseName());


struct KeyCase {
  const char* name;
  std::string key;
};

class DecryptBadKey : public testing::TestWithParam<KeyCase> {};

TEST_P(DecryptBadKey, FailsBeforeAnyFileIsTouched) {
  test::TempDir dir;
  const Folders folders{dir / "missing-in", dir / "missing-out"};
  ui::BufferReporter report;
  const std::string error = error_of([&] {
    decrypt_deposit("missing.bin", std::string_view(GetParam().key), folders, report);
  });
  EXPECT_EQ(report.contents(), "");
  EXPECT_EQ(error, "Onbruikbare sessie-sleutel (heeft u onbedoeld een key-bestand gebruikt?)");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DecryptBadKey,
    testing::Values(KeyCase{"Odd", std::string(63, 'a')},
                    KeyCase{"LeadingSpace", std::string(1, ' ').append(64, 'a')},
                    KeyCase{"TrailingSpace", std::string(64, 'a') + " "},
                    KeyCase{"TrailingNewline", std::string(64, 'a') + "\n"},
                    KeyCase{"NotHex", std::string(62, 'a') + "zz"},
                    KeyCase{"PemText", "-----BEGIN RSA PRIVATE KEY-----"}),
    vorbix::test::CaseName());

TEST(DecryptDeposit, BadFileNameIsCheckedBeforeTheKey) {
  ui::BufferReporter report;
  EXPECT_EQ(error_of([&] { decrypt_deposit("..", std::string_view("odd"), Folders{}, report); }),
            "unable to derive base name from file name");
}

TEST(DecryptDeposit, MissingInputFailsWithTheSystemErrorAndReportsNothing) {
  test::TempDir dir;
  const Folders folders{dir.path(), dir.path()};
  ui::BufferReporter report;
  const std::string error = error_of([&] {
    decrypt_deposit("deposit.bin", std::string_view(std::string(64, 'A')), folders, report);
  });
  EXPECT_EQ(report.contents(), "");
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(test::exists(dir / "deposit.zip"));
}


// Two notaries' keys made by the openssl command (PKCS#1 and PKCS#8), and a
// session key wrapped for the first by RSA-OAEP with SHA-256.
class NotaryKeyFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto r = test::sh(
        "set -e;"
        "openssl genrsa -traditional -out notary.key 2048 2>/dev/null;"
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null;"
        "openssl pkey -in notary.key -pubout -out notary.pub;"
        "head -c 32 /dev/urandom > session.bin;"
        "openssl pkeyutl -encrypt -pubin -inkey notary.pub -in session.bin -out wrapped.bin"
        " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256",
        {.cwd = dir_->path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string key(const char* name) { return *dir_ / name; }
  static std::string hex_of(const char* name) {
    const std::string bytes = test::read_file(key(name));
    return crypto::hex::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  static inline test::TempDir* dir_ = nullptr;
};

TEST_F(NotaryKeyFiles, UnwrapsWhatOpensslWrapped) {
  const crypto::SecretBytes session = unwrap_session_key(key("notary.key"), hex_of("wrapped.bin"));
  EXPECT_EQ(crypto::hex::encode(session.span()), hex_of("session.bin"));
}

// The key file is read before the object key is looked at; neither text is
// trimmed (the window trims what a person pasted).
TEST_F(NotaryKeyFiles, RefusesWhatCannotBeUnwrapped) {
  struct Case {
    const char* name;
    std::string key_file;
    std::string object_key;
    testing::Matcher<std::string> message;
  };
  const std::string wrapped = hex_of("wrapped.bin");
  const std::vector<Case> cases = {
      {"missing_key_file", key("missing.key"), "xyz", testing::Eq("No such file or directory")},
      {"public_key_is_no_private_key", key("notary.pub"), wrapped, testing::Not(testing::IsEmpty())},
      {"another_notarys_key", key("other.key"), wrapped,
       testing::AnyOf(HasSubstr("rsa routines::oaep decoding error"),
                      HasSubstr("rsa routines::data too large for modulus"))},
      {"odd_number_of_digits", key("notary.key"), wrapped.substr(1), testing::Eq("Odd number of digits")},
      {"blank_before", key("notary.key"), " " + wrapped.substr(1),
       testing::Eq("Invalid character ' ' at position 0")},
      {"key_file_with_a_newline", key("notary.key") + "\n", wrapped,
       testing::Eq("No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_of([&] { unwrap_session_key(c.key_file, c.object_key); }), c.message);
  }
}

struct UnsafeCase {
  const char* name;
  std::string value;
  const char* shown;  // nullptr: the name is safe
};

class AnnouncementName : public testing::TestWithParam<UnsafeCase> {};

TEST_P(AnnouncementName, StaysInsideItsFolder) {
  const auto& c = GetParam();
  const std::string error = error_of([&] { check_announcement_name(c.value); });
  EXPECT_EQ(error, c.shown ? std::string("Onveilige bestandsnaam in aanmeldbericht: ") + c.shown : "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, AnnouncementName,
    testing::Values(UnsafeCase{"Plain", "D123", nullptr}, UnsafeCase{"InAFolder", "sub/D123", nullptr},
                    UnsafeCase{"DotsInAName", "..D..", nullptr}, UnsafeCase{"Empty", "", nullptr},
                    UnsafeCase{"Absolute", "/etc/D", "/etc/D"}, UnsafeCase{"Up", "../D", "../D"},
                    UnsafeCase{"UpInside", "a/../../D", "a/../../D"},
                    UnsafeCase{"UpAtTheEnd", "a/..", "a/.."},
                    UnsafeCase{"Nul", std::string("D\0.x", 4), "D\\0.x"}),
    vorbix::test::CaseName());

// A deposit as the licensor's make leaves it for the notary: in/D1.bin, the
// announcement in/D1.json for certificate N7 and the notary's key as
// in/private-N7.key. The object is shorter than a chunk, so its one chunk
// is marked as the input running short.
class OpenDeposit : public NotaryKeyFiles {
 protected:
  void SetUp() override {
    test::make_dirs(dir / "in");
    test::make_dirs(dir / "out");
    test::write_file(dir / "plain.zip", plain);
    ui::NullReporter quiet;
    const auto session = crypto::vault::encrypt(dir / "plain.zip", dir / "in/D1.bin", quiet);
    const auto pub = crypto::key::public_key_from_pem(test::read_file(key("notary.pub")));
    record = announcement::Announcement::create("D1", "2026-12-15 12:00:00 +00:00", "2.0.5");
    record.CERTIFICAAT = "N7";
    record.DEPOT = "12345";
    record.CHECKSUM = crypto::calculate_file_checksum(dir / "in/D1.bin");
    record.KEY = crypto::hex::encode(crypto::encrypt::encrypt_data(pub.get(), session.span()));
    test::write_file(dir / "in/private-N7.key", test::read_file(key("notary.key")));
  }

  std::string open(ui::BufferReporter& report) {
    record.write(dir / "in/D1.json");
    return error_of([&] { open_deposit("D1.json", std::nullopt, folders, report); });
  }

  test::TempDir dir;
  const std::string plain = "PK\x05\x06" + std::string(18, '\0');  // an empty ZIP archive
  announcement::Announcement record;
  const Folders folders{dir / "in", dir / "out"};
};

TEST_F(OpenDeposit, ChecksUnwrapsAndDecryptsTellingEachStep) {
  ui::BufferReporter report;
  EXPECT_EQ(open(report), "");
  EXPECT_EQ(report.contents(),
            "Ontsleutel depotobject uit aanmeldbericht " + (dir / "in/D1.json") + "\n" +
                "Checksum van het depot-object '" + (dir / "in/D1.bin") +
                "' komt overeen met de verwachte waarde\n" +
                "Ontsleutel session key met privé sleutel notaris: " + (dir / "in/private-N7.key") +
                "\n" + "Ontsleutel depotobject '" + (dir / "in/D1.bin") +
                "' (0 MB) met sessiesleutel naar '" + (dir / "out/D1.zip") + "'\n" +
                "\r1 of 1MB  \b\b*\n");
  EXPECT_EQ(test::read_file(dir / "out/D1.zip"), plain);
}

// What the announcement says is checked before the notary's key is touched.
TEST_F(OpenDeposit, RefusesBeforeTheKeyIsRead) {
  struct Case {
    const char* name;
    std::function<void(announcement::Announcement&)> change;
    std::string error;
    std::string told_last;
  };
  const std::vector<Case> cases = {
      {"other_checksum",
       [](announcement::Announcement& a) { a.CHECKSUM = std::string(32, '0'); },
       "Checksum van het depot-object '" + (dir / "in/D1.bin") +
           "' komt niet overeen met de verwachte waarde",
       " komt niet overeen met de verwachte waarde\n"},
      {"object_outside_the_folder", [](announcement::Announcement& a) { a.BASE_NAME = "../D1"; },
       "Onveilige bestandsnaam in aanmeldbericht: ../D1",
       "Ontsleutel depotobject uit aanmeldbericht " + (dir / "in/D1.json") + "\n"},
      {"key_outside_the_folder", [](announcement::Announcement& a) { a.CERTIFICAAT = "/N7"; },
       "Onveilige bestandsnaam in aanmeldbericht: /N7",
       "Ontsleutel depotobject uit aanmeldbericht " + (dir / "in/D1.json") + "\n"},
  };
  ASSERT_EQ(::unlink((dir / "in/private-N7.key").c_str()), 0);  // would fail later
  const announcement::Announcement as_made = record;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record = as_made;
    c.change(record);
    ui::BufferReporter report;
    EXPECT_EQ(open(report), c.error);
    EXPECT_THAT(report.contents(), testing::EndsWith(c.told_last));
    EXPECT_FALSE(test::exists(dir / "out/D1.zip"));
  }
}

}  // namespace
}  // namespace vorbix::deposit
