// Source trees shaped like the ones people deposit: links to folders inside
// the tree, links to files, a link back up the tree, links leading outside,
// a broken link and a named pipe. The archive and the inventory take the
// same files under the same paths, so that every deposit verifies whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
using testing::Not;

RunResult vorbix(const std::string& cwd, std::vector<std::string> args) {
  return test::vorbix(args, cwd);
}

// The tree: what each path is, as the walks are to see it.
class RealTree : public testing::Test {
 protected:
  void SetUp() override {
    const std::string p = dir_ / "proj";
    test::write_file(p + "/arch/arm/boot/dts/board.dts", "/dts-v1/;\n");
    test::write_file(p + "/arch/arm/boot/dts/soc.dtsi", "/ { soc; };\n");
    test::write_file(p + "/include/linux/types.h", "typedef int s32;\n");
    test::write_file(p + "/Makefile", "all:\n");
    test::make_dirs(p + "/scripts/dtc/include-prefixes");
    test::make_dirs(p + "/tools/loop");
    test::write_file(dir_ / "sdk/lib.c", "int lib;\n");
    test::write_file(dir_ / "NOTICE", "outside\n");
    // A link to a folder inside the tree, one to a file, one back up the
    // tree, two leading outside, a broken one and a named pipe.
    link("../../../arch/arm/boot/dts", p + "/scripts/dtc/include-prefixes/arm");
    link("linux/types.h", p + "/include/types.h");
    link("../..", p + "/tools/loop/top");
    link(dir_ / "sdk", p + "/sdk");
    link("../NOTICE", p + "/NOTICE");
    link("nowhere", p + "/broken");
    ASSERT_EQ(::mkfifo((p + "/fifo").c_str(), 0644), 0);
    test::make_dirs(dir_ / "out");
  }

  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  // The inventory's paths (folder/file) and sizes, sorted.
  std::vector<std::string> inventory(const std::string& csv) const {
    std::vector<std::string> rows;
    std::istringstream in(test::read_file(csv));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      const auto a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1);
      rows.push_back(line.substr(0, a) + "/" + line.substr(a + 1, b - a - 1) + " " +
                     line.substr(b + 1, c - b - 1));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The archive's entries and sizes, sorted, as unzip lists them.
  std::vector<std::string> entries(const std::string& zip) const {
    const auto listed = test::sh("unzip -Zl " + quote(zip) + " | awk 'NF >= 10 && $1 ~ /^-/ {print $10 \" \" $4}' | sort");
    std::vector<std::string> rows;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }

  TempDir dir_;
};

const std::vector<std::string> kWhole = {
    "proj/Makefile 5",
    "proj/NOTICE 8",
    "proj/arch/arm/boot/dts/board.dts 10",
    "proj/arch/arm/boot/dts/soc.dtsi 12",
    "proj/include/linux/types.h 17",
    "proj/include/types.h 17",
    "proj/scripts/dtc/include-prefixes/arm/board.dts 10",
    "proj/scripts/dtc/include-prefixes/arm/soc.dtsi 12",
    "proj/sdk/lib.c 9",
};

TEST_F(RealTree, FingerprintFollowsEveryLinkOnceAndSaysWhatLeadsOutside) {
  const auto r = vorbix(dir_.path(), {"--output-folder", "out", "fingerprint", "proj"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(inventory(dir_ / "out/proj.csv"), kWhole);
  for (const std::string& line : std::vector<std::string>{
           "   Skipping: proj/tools/loop/top (symbolic link loop)\n",
        "   Skipping: proj/broken (not a file or directory)\n",
        "   Skipping: proj/fifo (not a file or directory)\n",
        "   Link buiten de bronmap: proj/sdk -> " + std::filesystem::canonical(dir_ / "sdk").string() + "\n",
        "   Link buiten de bronmap: proj/NOTICE -> " + std::filesystem::canonical(dir_ / "NOTICE").string() + "\n"}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  // Links inside the tree are not news.
  EXPECT_THAT(r.out, Not(HasSubstr("Link buiten de bronmap: proj/include")));
  EXPECT_THAT(r.out, Not(HasSubstr("Link buiten de bronmap: proj/scripts")));
}

// make's archive holds exactly the inventory's files, record for record;
// verify says so with and without the key, diff finds the folder unchanged
// against both, and unzip gives back every file reachable in the tree.
TEST_F(RealTree, MakeDepositsTheTreeWholeAndVerifyAgrees) {
  ScriptedServer service(test::notary_deposit_data());
  const auto made = vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "proj"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(inventory(dir_ / "out/proj.csv"), kWhole);
  EXPECT_EQ(entries(dir_ / "out/proj.zip"), kWhole);
  EXPECT_THAT(made.out, HasSubstr("   Adding directory: proj/scripts/dtc/include-prefixes/arm\n"));
  EXPECT_THAT(made.out, HasSubstr("   Link buiten de bronmap: proj/sdk -> "));
  EXPECT_THAT(made.out, HasSubstr("   Skipping: proj/tools/loop/top (symbolic link loop)\n"));

  const auto without_key = vorbix(dir_ / "out", {"verify", "proj.json"});
  EXPECT_EQ(without_key.status, 0) << without_key.out;
  std::filesystem::copy_file(test::notary_keys().private_key, dir_ / "out/private-N7.key");
  const auto with_key = vorbix(dir_ / "out", {"verify", "proj.json"});
  EXPECT_EQ(with_key.status, 0) << with_key.out;
  EXPECT_THAT(with_key.out, HasSubstr("Het depot is compleet: 5 van 5"));

  for (const char* other : {"out/proj.csv", "out/proj.zip"}) {
    SCOPED_TRACE(other);
    const auto d = vorbix(dir_.path(), {"diff", "proj", other});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_THAT(d.out, HasSubstr("Ongewijzigde bestanden: 9 (100.00%)\nToegevoegd: 0 (0.00%)\n"
                                 "Verplaatst: 0 (0.00%)\nVerwijderd: 0 (0.00%)\n"
                                 "Gewijzigd: 0 (0.00%)\n"));
  }

  test::make_dirs(dir_ / "unpacked");
  ASSERT_EQ(test::sh("cd " + quote(dir_ / "unpacked") + " && unzip -q ../out/proj.zip").status, 0);
  // diff -r follows the links of the original tree; the pipe, the broken
  // link and the loop (in a folder without files, which an archive without
  // folder entries has no trace of) are what it cannot read or would walk
  // without end.
  const auto compared = test::sh("diff -r -x fifo -x broken -x tools " + quote(dir_ / "proj") + " " +
                                 quote(dir_ / "unpacked/proj"));
  EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
}

// --exclude leaves the same paths out of the archive and the inventory,
// matched below the source folder or by name alone; an excluded folder is
// not entered, whatever links lead into it from elsewhere.
TEST_F(RealTree, ExcludedPathsAreLeftOutOfBoth) {
  ScriptedServer service(test::notary_deposit_data());
  const auto made = vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "proj",
                                         "--exclude", "*.dtsi", "--exclude", "tools/",
                                         "--exclude", "sdk", "--exclude", "arch/*"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::string> kept = {
      "proj/Makefile 5",
      "proj/NOTICE 8",
      "proj/include/linux/types.h 17",
      "proj/include/types.h 17",
      "proj/scripts/dtc/include-prefixes/arm/board.dts 10",
  };
  EXPECT_EQ(inventory(dir_ / "out/proj.csv"), kept);
  EXPECT_EQ(entries(dir_ / "out/proj.zip"), kept);
  EXPECT_THAT(made.out, Not(HasSubstr("symbolic link loop")));
  EXPECT_THAT(made.out, Not(HasSubstr("proj/sdk")));
  EXPECT_EQ(vorbix(dir_ / "out", {"verify", "proj.json"}).status, 0);

  const auto fp = vorbix(dir_.path(), {"--output-folder", "out", "fingerprint", "proj", "--exclude",
                                       "include", "--exclude", "*.dts*"});
  ASSERT_EQ(fp.status, 0) << fp.err;
  EXPECT_EQ(inventory(dir_ / "out/proj.csv"),
            (std::vector<std::string>{"proj/Makefile 5", "proj/NOTICE 8", "proj/sdk/lib.c 9"}));

  const auto empty = vorbix(dir_.path(), {"fingerprint", "proj", "--exclude", "./"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, HasSubstr("Ongeldig uitsluitpatroon"));
}

// What cannot become a deposit costs no request and writes nothing.
TEST_F(RealTree, ASourceThatCannotBeDepositedIsRefusedBeforeTheServiceIsAsked) {
  ScriptedServer service(test::notary_deposit_data());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", "Error: De bronmap 'missing' is niet te lezen\n\nCaused by:\n    No such file or directory\n"},
      {"sdk/lib.c", "Error: De bron 'sdk/lib.c' is geen map\n"},
      {".", "Error: unable to derive base name from src folder\n"},
  };
  for (const auto& [source, err] : cases) {
    SCOPED_TRACE(source);
    const auto r = vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", source});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_THAT(r.out, Not(HasSubstr("Getting depot data")));
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "out"));
}

// An output file system without room for the archive and its container
// together fails at once, saying what is needed and what is free, and
// writes nothing. The file system is a small tmpfs in a mount namespace of
// the run's own.
TEST_F(RealTree, TooLittleFreeSpaceIsSaidBeforeAnythingIsWritten) {
  if (test::sh("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespace here";
  test::write_file(dir_ / "proj/data.bin", test::pseudo_random(3 << 20));
  const ScriptedServer service(test::notary_deposit_data());
  const std::string script =
      "mount -t tmpfs -o size=4m tmpfs out && " + quote(VORBIX_BIN) + " --output-folder out " +
      service.url() + " make 7 proj; echo \"status=$?\"; ls -A out";
  const auto r = test::sh("unshare -m sh -c " + quote(script), {.cwd = dir_.path()});
  EXPECT_THAT(r.err, testing::MatchesRegex(
                         "Error: Te weinig vrije ruimte in 'out': het archief en het depotobject "
                         "hebben samen [0-9.]+ MB nodig, er is [0-9.]+ MB vrij\n"));
  // Nothing in the folder afterwards, not even a lock file.
  EXPECT_THAT(r.out, testing::EndsWith("status=1\n")) << r.out;
}

}  // namespace
}  // namespace vorbix
