// vorbix cert through the built program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

TEST(CertCommand, ReplacesAnExistingPairAndRestrictsAWideOpenPrivateKey) {
  TempDir dir;
  test::write_file(dir / "private.key", "old private key\n");
  ::chmod((dir / "private.key").c_str(), 0644);
  test::write_file(dir / "public.key", "old public key\n");
  auto r = test::run({VORBIX_BIN, "cert"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::after_header(r.out),
            "Private key opgeslagen in ./private.key\n"
            "Public key opgeslagen in ./public.key\n"
            "Certificaat opgeslagen in: " + canonical(dir.path()) + "\n");
  EXPECT_EQ(mode_of(dir / "private.key"), 0600u);
  EXPECT_EQ(test::read_file(dir / "private.key").rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(test::read_file(dir / "public.key").rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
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
