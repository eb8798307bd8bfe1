// make --compress: the archive's entries deflated, the rest of the deposit as
// without the option. Every outside reader (unzip, bsdtar) and vorbix's own
// verify, diff and from-announcement take it whole, and the inventory holds
// the files' own sizes and checksums.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/deflate.hpp"
#include "support/e2e.hpp"
#include "support/loopback.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::quote;
using test::RunResult;
using test::ScriptedServer;
using test::TempDir;
using testing::HasSubstr;

RunResult vorbix(const std::string& cwd, std::vector<std::string> args) {
  return test::vorbix(args, cwd);
}


constexpr std::size_t kPiece = archive::kDeflatePiece;  // what a large file is cut into

struct SourceFile {
  std::string name;  // the entry's name
  std::string contents;
  bool compresses;  // whether its deflated entry is smaller than the file
};

// The source of the tests: small and large text (one of them cut into three
// pieces, the last one byte long), an empty file, a file of incompressible
// bytes and one of those larger than a piece.
const std::vector<SourceFile>& source_files() {
  static const std::vector<SourceFile> files = {
      {"proj/main.c", test::source_text(5000), true},
      {"proj/empty", "", false},
      {"proj/random.bin", test::pseudo_random(300 * 1024), false},
      {"proj/sub/large.txt", test::source_text(2 * kPiece + 1), true},
      {"proj/sub/piece.txt", test::source_text(kPiece), true},
      {"proj/sub/random-large.bin", test::pseudo_random(kPiece + 4321), false},
  };
  return files;
}

class CompressedDeposit : public testing::Test {
 protected:
  void SetUp() override {
    for (const SourceFile& f : source_files()) test::write_file(dir_ / f.name, f.contents);
    test::make_dirs(dir_ / "z");
    test::make_dirs(dir_ / "s");
  }

  // make into `folder`, with the extra arguments.
  RunResult make(const ScriptedServer& service, const std::string& folder,
                 std::vector<std::string> extra) {
    std::vector<std::string> args = {"--output-folder", folder, service.url(), "make", "7", "proj"};
    args.insert(args.end(), extra.begin(), extra.end());
    return vorbix(dir_.path(), args);
  }

  // An entry as unzip lists it.
  struct Entry {
    std::uint64_t size = 0;
    std::string method;
    std::uint64_t compressed = 0;
    bool operator==(const Entry&) const = default;
  };
  // The archive's entries by name.
  std::map<std::string, Entry> entries(const std::string& zip) {
    const auto listed = test::sh("unzip -Zl " + quote(zip));
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, Entry> out;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() == 10 && f[0].starts_with('-')) {
        out[f[9]] = {std::stoull(f[3]), f[6], std::stoull(f[5])};
      }
    }
    return out;
  }

  // The records of an inventory, sorted.
  static std::vector<std::string> records(const std::string& csv) {
    std::vector<std::string> rows;
    std::istringstream in(test::read_file(csv));
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::uint64_t size_of(const std::string& path) const {
    return std::filesystem::file_size(dir_ / path);
  }

  TempDir dir_;
};

// The entries are deflated ("defS": zlib's fastest level), each with the
// file's own size; text comes out smaller and random bytes a little larger.
// The inventory records every file's size and MD5 as md5sum gives them, and
// the archive is a fraction of the stored one, as is its container.
TEST_F(CompressedDeposit, EntriesAreDeflatedAndTheInventoryIsTheFiles) {
  ScriptedServer service(test::notary_deposit_data());
  const auto made = make(service, "z", {"--compress"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(make(service, "s", {}).status, 0);

  const auto deflated = entries(dir_ / "z/proj.zip");
  const auto stored = entries(dir_ / "s/proj.zip");
  ASSERT_EQ(deflated.size(), source_files().size());
  std::vector<std::string> csv = {"folder,file,size,hash"};
  for (const SourceFile& f : source_files()) {
    SCOPED_TRACE(f.name);
    const std::uint64_t size = f.contents.size();
    ASSERT_TRUE(deflated.contains(f.name));
    EXPECT_EQ(deflated.at(f.name).size, size);
    EXPECT_EQ(deflated.at(f.name).method, "defS");
    EXPECT_EQ(stored.at(f.name), (Entry{size, "stor", size}));
    if (f.compresses) {
      EXPECT_LT(deflated.at(f.name).compressed, size / 3);
    } else {
      EXPECT_GE(deflated.at(f.name).compressed, size);
    }
    const auto md5 = test::sh("md5sum " + quote(dir_ / f.name) + " | cut -c1-32");
    const auto slash = f.name.rfind('/');
    csv.push_back(f.name.substr(0, slash) + "," + f.name.substr(slash + 1) + "," +
                  std::to_string(size) + "," + md5.out.substr(0, 32));
  }
  std::sort(csv.begin(), csv.end());
  EXPECT_EQ(records(dir_ / "z/proj.csv"), csv);
  EXPECT_EQ(test::read_file(dir_ / "z/proj.csv"), test::read_file(dir_ / "s/proj.csv"));

  // The step's line gives the compressed archive's size.
  EXPECT_THAT(made.out, HasSubstr(fmt::format("Encrypting files in 'z/proj.bin' ({:.2f} MB)\n",
                                              static_cast<double>(size_of("z/proj.zip")) / 1048576.0)));
  EXPECT_LT(size_of("z/proj.zip"), size_of("s/proj.zip") * 6 / 10);
  EXPECT_LT(size_of("z/proj.bin"), size_of("s/proj.bin") * 6 / 10);
  EXPECT_EQ(make(service, "z", {"-z"}).status, 0);  // the short form
  EXPECT_EQ(entries(dir_ / "z/proj.zip"), deflated);
}

// unzip and bsdtar unpack the deflated archive into the source's files, byte
// for byte; verify finds the deposit whole with and without the key, diff
// finds the inventory and the archive the same, and from-announcement gives
// back the archive itself.
TEST_F(CompressedDeposit, EveryReaderTakesItWhole) {
  ScriptedServer service(test::notary_deposit_data());
  ASSERT_EQ(make(service, "z", {"--compress"}).status, 0);

  const auto tested = test::sh("unzip -t " + quote(dir_ / "z/proj.zip"));
  EXPECT_EQ(tested.status, 0) << tested.out;
  EXPECT_THAT(tested.out, HasSubstr("No errors detected in compressed data"));
  ASSERT_EQ(test::sh("command -v bsdtar").status, 0) << "bsdtar (libarchive-tools) is needed";
  for (const std::string unpack : {"unzip -q ../z/proj.zip", "bsdtar -xf ../z/proj.zip"}) {
    SCOPED_TRACE(unpack);
    std::filesystem::remove_all(dir_ / "unpacked");
    test::make_dirs(dir_ / "unpacked");
    ASSERT_EQ(test::sh("cd " + quote(dir_ / "unpacked") + " && " + unpack).status, 0);
    const auto compared = test::sh("diff -r " + quote(dir_ / "proj") + " " + quote(dir_ / "unpacked/proj"));
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
  }

  const auto without_key = vorbix(dir_ / "z", {"verify", "proj.json"});
  EXPECT_EQ(without_key.status, 0) << without_key.out;
  EXPECT_THAT(without_key.out, HasSubstr("4. Archief './proj.zip': ok\n"));
  EXPECT_THAT(without_key.out, HasSubstr("Het depot is compleet: 4 van 5 controles uitgevoerd, alle in orde\n"));
  std::filesystem::copy_file(test::notary_keys().private_key, dir_ / "z/private-N7.key");
  const auto with_key = vorbix(dir_ / "z", {"verify", "proj.json"});
  EXPECT_EQ(with_key.status, 0) << with_key.out;
  EXPECT_THAT(with_key.out, HasSubstr("Het depot is compleet: 5 van 5 controles uitgevoerd, alle in orde\n"));

  const auto compared = vorbix(dir_.path(), {"diff", "z/proj.csv", "z/proj.zip"});
  EXPECT_EQ(compared.status, 0) << compared.err;
  EXPECT_THAT(compared.out, HasSubstr("Ongewijzigde bestanden: 6 (100.00%)\nToegevoegd: 0 (0.00%)\n"
                                      "Verplaatst: 0 (0.00%)\nVerwijderd: 0 (0.00%)\n"
                                      "Gewijzigd: 0 (0.00%)\n"));

  test::make_dirs(dir_ / "notary");
  for (const char* f : {"proj.bin", "proj.json", "private-N7.key"}) {
    std::filesystem::copy_file(dir_ / ("z/" + std::string(f)), dir_ / ("notary/" + std::string(f)));
  }
  const auto recovered = vorbix(dir_ / "notary", {"from-announcement", "proj.json"});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(test::read_file(dir_ / "notary/proj.zip"), test::read_file(dir_ / "z/proj.zip"));
}

}  // namespace
}  // namespace vorbix
