// The make and send commands' own pieces: the deposit summary and what send
// signs. (Their whole runs are end-to-end tests.)
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "announcement.hpp"
#include "cmd/dispatch.hpp"
#include "cmd/send.hpp"
#include "crypto/key.hpp"
#include "support/testutil.hpp"

namespace vorbix::cmd {
namespace {

TEST(DepositSummary, IsTheExactText) {
  announcement::Announcement a;
  a.DEPOT = "D-1";
  a.BASE_NAME = "proj";
  a.CERTIFICAAT = "C-9";
  EXPECT_EQ(deposit_summary(a),
            "Depot-object voor depot D-1 aangemaakt in 'proj.bin' en versleuteld met certificaat "
            "C-9'.\n"
            "    \n"
            "U kunt de inhoud van het depot-object inspecteren in 'proj.zip'.\n"
            "\n"
            "Om het depot-object ter deponering aan te bieden, volgt u de volgende stappen:\n"
            "1. plaats bestanden 'proj.bin' en 'proj.csv' in uw staging area\n"
            "2. dien het aanmeldbericht in met het commando: vorbix send proj.json "
            "<private_key_file>");
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool verify_pss(EVP_PKEY* key, const std::string& text, const std::vector<std::uint8_t>& sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  return EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

TEST(SendPrepare, SignsTheCompactTextOfTheRecordReadFromTheInputFolder) {
  test::TempDir dir;
  auto [private_key, public_key] = crypto::key::generate_rsa(2048);
  test::write_file(dir / "in/lic.key", crypto::key::private_key_to_pem(private_key.get()));
  // Re-indented, with an extra member and without PLATFORM.
  test::write_file(dir / "in/a.json",
                   "{ \"EXTRA\": 1, \"BASE_NAME\": \"p\", \"CERTIFICAAT\": \"C\", \"CHECKSUM\": \"x\",\n"
                   " \"DEPOT\": \"D\", \"FILE_COUNT\": 3, \"FINGERPRINT\": \"f\", \"KEY\": \"00\",\n"
                   " \"SUSPECTS\": [\"s\"], \"TIME\": \"T\", \"VERSION\": \"2.0.5\" }\n");
  Arguments args;
  args.input_folder = dir / "in";
  const SendArgs send{"a.json", "lic.key"};
  const auto [text, signature] = send.prepare(args);
  EXPECT_EQ(text,
            R"({"BASE_NAME":"p","CERTIFICAAT":"C","CHECKSUM":"x","DEPOT":"D","FILE_COUNT":3,)"
            R"("FINGERPRINT":"f","KEY":"00","SUSPECTS":["s"],"TIME":"T","VERSION":"2.0.5",)"
            R"("PLATFORM":"Unknown"})");
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(verify_pss(public_key.get(), text, signature));
  EXPECT_FALSE(verify_pss(public_key.get(), text + " ", signature));
}

}  // namespace
}  // namespace vorbix::cmd
