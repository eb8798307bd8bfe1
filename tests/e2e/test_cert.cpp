// vorbix cert through the built program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "crypto/key.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::TempDir;

using test::in_dir;
using test::mode_of;

std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

TEST(CertCommand, WritesAPairThatOpensslAccepts) {
  TempDir dir;
  test::make_dirs(dir / "out");
  auto r = test::run({VORBIX_BIN, "--output-folder", "out", "cert"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::after_header(r.out),
            "Private key opgeslagen in out/private.key\n"
            "Public key opgeslagen in out/public.key\n"
            "Certificaat opgeslagen in: " + canonical(dir / "out") + "\n");

  EXPECT_EQ(mode_of(dir / "out/private.key"), 0600u);
  const std::string priv = test::read_file(dir / "out/private.key");
  const std::string pub = test::read_file(dir / "out/public.key");
  EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

  auto check = test::sh("openssl rsa -check -noout -in out/private.key", in_dir(dir.path()));
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "RSA key ok\n");
  auto text = test::sh("openssl rsa -noout -text -in out/private.key", in_dir(dir.path()));
  EXPECT_NE(text.out.find("Private-Key: (4096 bit, 2 primes)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("publicExponent: 65537 (0x10001)"), std::string::npos);
  auto m1 = test::sh("openssl rsa -noout -modulus -in out/private.key", in_dir(dir.path()));
  auto m2 = test::sh("openssl rsa -pubin -noout -modulus -in out/public.key", in_dir(dir.path()));
  EXPECT_EQ(m1.status, 0);
  EXPECT_EQ(m2.status, 0);
  EXPECT_EQ(m1.out, m2.out);

  // And our own reader takes it without a pass phrase.
  crypto::key::Pkey key = crypto::key::read_private_key(dir / "out/private.key");
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
}

// The public key that a private key file belongs with, as PEM.
std::string public_of(const std::string& private_path) {
  return test::sh("openssl pkey -in " + test::quote(private_path) + " -pubout 2>/dev/null").out;
}

// Run after run into one folder, each earlier pair is kept beside the new
// one under the next number, each kept private key its owner's alone and
// beside its own public key.
TEST(CertCommand, ThreeRunsKeepBothEarlierPairs) {
  TempDir dir;
  std::vector<std::string> privates;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    auto r = test::run({VORBIX_BIN, "cert"}, in_dir(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string kept =
        run == 1 ? "" : fmt::format("Vorige sleutels bewaard als ./private.key.~{0}~ en ./public.key.~{0}~\n", run - 1);
    EXPECT_EQ(test::after_header(r.out), kept +
                                             "Private key opgeslagen in ./private.key\n"
                                             "Public key opgeslagen in ./public.key\n"
                                             "Certificaat opgeslagen in: " + canonical(dir.path()) + "\n");
    privates.push_back(test::read_file(dir / "private.key"));
  }
  EXPECT_EQ(test::listing(dir.path()),
            (std::vector<std::string>{"private.key", "private.key.~1~", "private.key.~2~", "public.key",
                                      "public.key.~1~", "public.key.~2~"}));
  for (const char* suffix : {"", ".~1~", ".~2~"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(dir / (std::string("private.key") + suffix)), 0600u);
    EXPECT_EQ(public_of(dir / (std::string("private.key") + suffix)),
              test::read_file(dir / (std::string("public.key") + suffix)));
  }
  // Oldest first under the lowest number, and three different keys.
  EXPECT_EQ(test::read_file(dir / "private.key.~1~"), privates[0]);
  EXPECT_EQ(test::read_file(dir / "private.key.~2~"), privates[1]);
  EXPECT_NE(privates[0], privates[1]);
  EXPECT_NE(privates[1], privates[2]);
}

// Which earlier files are kept, and under which number: the first taken by
// neither name. Only a regular file of the user's own is a key to keep; a
// wide-open private key is kept with mode 0600.
TEST(CertCommand, KeepsEarlierFilesUnderTheFirstFreeNumber) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;  // files in the folder
    std::string kept_line;                      // "" for none
    std::map<std::string, std::string> kept;    // kept name: the earlier file's name
  };
  const std::vector<Case> cases = {
      {"private_key_alone", {{"private.key", "old private\n"}},
       "Vorige sleutels bewaard als ./private.key.~1~\n", {{"private.key.~1~", "private.key"}}},
      {"public_key_alone", {{"public.key", "old public\n"}},
       "Vorige sleutels bewaard als ./public.key.~1~\n", {{"public.key.~1~", "public.key"}}},
      {"a_number_taken_by_either_name",
       {{"private.key", "old private\n"}, {"public.key", "old public\n"},
        {"public.key.~1~", "someone's\n"}, {"private.key.~2~", "another\n"}},
       "Vorige sleutels bewaard als ./private.key.~3~ en ./public.key.~3~\n",
       {{"private.key.~3~", "private.key"}, {"public.key.~3~", "public.key"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, text] : c.before) test::write_file(dir / name, text);
    if (c.before.count("private.key")) ::chmod((dir / "private.key").c_str(), 0644);
    auto r = test::run({VORBIX_BIN, "cert"}, in_dir(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(test::after_header(r.out), testing::StartsWith(c.kept_line + "Private key opgeslagen in"));
    for (const auto& [kept, was] : c.kept) {
      EXPECT_EQ(test::read_file(dir / kept), c.before.at(was)) << kept;
      if (was == "private.key") {
        EXPECT_EQ(mode_of(dir / kept), 0600u);
      }
    }
    // What stood under a kept name before is untouched.
    for (const auto& [name, text] : c.before) {
      if (name.find('~') != std::string::npos) {
        EXPECT_EQ(test::read_file(dir / name), text) << name;
      }
    }
    EXPECT_EQ(mode_of(dir / "private.key"), 0600u);
    EXPECT_EQ(public_of(dir / "private.key"), test::read_file(dir / "public.key"));
  }
}

// A link under the private key's name is no key of the user's: it is
// replaced as before and what it names stays as it is.
TEST(CertCommand, ALinkUnderThePrivateKeysNameIsNotKept) {
  TempDir dir;
  test::write_file(dir / "elsewhere.key", "kept where it is\n");
  ASSERT_EQ(::symlink("elsewhere.key", (dir / "private.key").c_str()), 0);
  auto r = test::run({VORBIX_BIN, "cert"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(test::after_header(r.out), testing::StartsWith("Private key opgeslagen in ./private.key\n"));
  EXPECT_EQ(test::read_file(dir / "elsewhere.key"), "kept where it is\n");
  EXPECT_EQ(test::listing(dir.path()), (std::vector<std::string>{"elsewhere.key", "private.key", "public.key"}));
}

TEST(CertCommand, MissingOutputFolderFailsBeforeAnythingIsWritten) {
  TempDir dir;
  auto r = test::run({VORBIX_BIN, "--output-folder", "missing", "cert"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory\n");
  EXPECT_EQ(test::after_header(r.out), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace vorbix
