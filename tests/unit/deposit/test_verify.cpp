// A deposit checked whole: one deposit made once, then copies of it, each
// damaged in one way, and which of the five checks fail, pass or do not run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "api.hpp"
#include "deposit/keys.hpp"
#include "deposit/make.hpp"
#include "deposit/verify.hpp"
#include "deposit/verify_report.hpp"
#include "ui/reporter.hpp"
#include "support/testutil.hpp"

namespace vorbix::deposit {
namespace {

// The test body builds the copied key's name from this value, "private-" + "NOT-1" + ".key", while
// the case table spells that name out as a literal. The two have to change together.
constexpr const char* kCertificate = "NOT-1";

// The deposit "bron" (its four files) in made/, the notary's pair in
// notaris/ and another pair in ander/.
class Made {
 public:
  // The folders come first, because the key pairs are written into them. The pairs come before the
  // deposit, because the response carries the text of notaris/public.key, read back from disk.
  Made() {
    ui::NullReporter quiet;
    for (const char* folder : {"notaris", "ander", "made"}) test::make_dirs(dir / folder);
    write_key_pair(dir / "notaris", quiet);
    write_key_pair(dir / "ander", quiet);
    // ArchiveEntryChanged searches bron.zip for this text, so the wording here and in that case
    // must agree.
    test::write_file(dir / "bron/a.txt", "inhoud-van-a\n");
    test::write_file(dir / "bron/sub/b.txt", std::string(70000, 'b'));
    test::write_file(dir / "bron/sub/leeg", "");
    const api::MakeResponse response{"2025-001", test::read_file(dir / "notaris/public.key"),
                                     kCertificate};
    make_deposit(MakeRequest{dir / "bron", std::nullopt, {}}, response,
                 Folders{dir.path(), dir / "made"}, quiet);
  }
  test::TempDir dir;
};

// The function-local static is built on the first call and shared by the cases that follow, so
// keys and deposit are made once per process. It is handed out const: a case damages its own
// copies and leaves this folder as it was.
const Made& made() {
  static const auto deposit = std::make_unique<Made>();
  return *deposit;
}

// Reads the whole file, lets the callback change the bytes in place and writes them back. The
// callback may change the length, as ObjectCut and ArchiveByteAppended do.
void edit(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string bytes = test::read_file(path);
  change(bytes);
  test::write_file(path, bytes);
}

// Another hex digit at the end of the line of `name` (its hash).
void change_hash(std::string& csv, const std::string& name) {
  // The commas around the name keep it from matching part of a longer one. The line has to end in
  // a newline straight after the hash, since the digit changed is the one just before it.
  const auto end = csv.find('\n', csv.find("," + name + ","));
  // A '0' becomes '1' and any other digit becomes '0', so the hash differs from what it was and is
  // still made of hex digits.
  csv[end - 1] = csv[end - 1] == '0' ? '1' : '0';
}

// One row of the table: the damage is done to a fresh copy, the key file is passed on as it
// stands, and the outcomes hold one letter per check in the order of the result.
struct DamageCase {
  const char* name;
  std::function<void(const std::string& dir)> damage;
  std::optional<std::string> key_file;  // KEY_FILE, in the deposit's folder
  const char* outcomes;                 // per check: o ok, F failed, - not run
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when a test fails,
// in place of the raw bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

char letter(Check::Outcome outcome) {
  switch (outcome) {
    case Check::Outcome::kOk: return 'o';
    case Check::Outcome::kFailed: return 'F';
    case Check::Outcome::kNotRun: break;
  }
  return '-';
}

class VerifyDamaged : public testing::TestWithParam<DamageCase> {};

// Each case copies the four deposit files and both private keys into its own folder, damages that
// copy and verifies it, so cases can run in any order.
TEST_P(VerifyDamaged, FailsTheChecksThatSeeTheDamage) {
  const DamageCase& c = GetParam();
  test::TempDir dir;
  for (const char* ext : {".zip", ".bin", ".csv", ".json"}) {
    std::filesystem::copy_file(made().dir / (std::string("made/bron") + ext), dir / (std::string("bron") + ext));
  }
  // This is the name under which the key is found when no key file is given: NoKey removes it and
  // the fifth check is then not run.
  std::filesystem::copy_file(made().dir / "notaris/private.key",
                             dir / (std::string("private-") + kCertificate + ".key"));
  // The other pair's key lies in each copy, yet only OtherKey names it. The other cases show that
  // its mere presence changes nothing.
  std::filesystem::copy_file(made().dir / "ander/private.key", dir / "ander.key");
  c.damage(dir.path());

  ui::BufferReporter report;
  const Verification result = verify_deposit("bron.json", c.key_file, Folders{dir.path(), dir.path()}, report);
  std::string got;
  for (const Check& check : result.checks) got += letter(check.outcome);
  // Comparing whole strings also pins the number and order of the checks, as one more or one fewer
  // changes the length.
  EXPECT_EQ(got, c.outcomes) << report.contents();
  // A check that did not run does not spoil the deposit: "ooo--" still counts as whole, "oFooF"
  // does not.
  EXPECT_EQ(result.whole(), got.find('F') == std::string::npos);
  // Every check has its line, completed.
  for (std::size_t i = 0; i < result.checks.size(); ++i) {
    EXPECT_NE(report.contents().find(std::to_string(i + 1) + ". " + result.checks[i].name + ": "),
              std::string::npos)
        << report.contents();
  }
}

const auto kNothing = [](const std::string&) {};
// Returns a callable that holds the name by value, ready for the table. Removing a file that does
// not exist is no error for std::filesystem, so a misspelt name would show up only as unexpected
// outcomes.
const auto remove = [](const char* name) {
  return [=](const std::string& dir) { std::filesystem::remove(dir + "/" + name); };
};

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyDamaged,
    testing::Values(
        DamageCase{"Whole", kNothing, std::nullopt, "ooooo"},
        DamageCase{"KeyFileNamed", kNothing, "private-NOT-1.key", "ooooo"},
        DamageCase{"NoKey", remove("private-NOT-1.key"), std::nullopt, "oooo-"},
        DamageCase{"NoArchive", remove("bron.zip"), std::nullopt, "ooo-o"},
        DamageCase{"NoArchiveNoKey",
                   [](const std::string& dir) {
                     remove("bron.zip")(dir);
                     remove("private-NOT-1.key")(dir);
                   },
                   std::nullopt, "ooo--"},
        DamageCase{"AnnouncementNotJson",
                   [](const std::string& dir) { test::write_file(dir + "/bron.json", "{"); },
                   std::nullopt, "F----"},
        DamageCase{"ObjectMissing", remove("bron.bin"), std::nullopt, "FFooF"},
        DamageCase{"ObjectByteChanged",
                   [](const std::string& dir) {
                     // Flipping the lowest bit of the middle byte keeps the length. The first
                     // check still passes here, and also for ObjectCut, but fails when the file is
                     // gone.
                     edit(dir + "/bron.bin", [](std::string& b) { b[b.size() / 2] ^= 1; });
                   },
                   std::nullopt, "oFooF"},
        DamageCase{"ObjectCut",
                   [](const std::string& dir) {
                     edit(dir + "/bron.bin", [](std::string& b) { b.pop_back(); });
                   },
                   std::nullopt, "oFooF"},
        DamageCase{"InventoryHashChanged",
                   [](const std::string& dir) {
                     edit(dir + "/bron.csv", [](std::string& b) { change_hash(b, "a.txt"); });
                   },
                   std::nullopt, "ooFFF"},
        DamageCase{"InventoryHashChangedNoArchive",
                   [](const std::string& dir) {
                     remove("bron.zip")(dir);
                     edit(dir + "/bron.csv", [](std::string& b) { change_hash(b, "b.txt"); });
                   },
                   std::nullopt, "ooF-F"},
        DamageCase{"InventoryMissing", remove("bron.csv"), std::nullopt, "ooF--"},
        DamageCase{"ArchiveEntryChanged",
                   [](const std::string& dir) {
                     // Only the case of one letter changes, so the entry keeps its length. The
                     // search must succeed, which needs the text to stand readable in the archive.
                     edit(dir + "/bron.zip", [](std::string& b) { b[b.find("inhoud-van-a")] = 'I'; });
                   },
                   std::nullopt, "oooFF"},
        DamageCase{"ArchiveByteAppended",
                   [](const std::string& dir) { edit(dir + "/bron.zip", [](std::string& b) { b += 'x'; }); },
                   std::nullopt, "oooFF"},
        DamageCase{"OtherKey", kNothing, "ander.key", "ooooF"},
        DamageCase{"KeyFileMissing", kNothing, "geen.key", "ooooF"}),
    vorbix::test::CaseName());

TEST(VerifySummary, CountsWhatRanAndWhatFailed) {
  Verification v;
  // The check that did not run is left out of the first number but stays in the total: 1 of 2.
  v.checks = {{"a", Check::Outcome::kOk, {}}, {"b", Check::Outcome::kNotRun, {"geen"}}};
  EXPECT_EQ(verification_summary(v), "Het depot is compleet: 1 van 2 controles uitgevoerd, alle in orde");
  v.checks.push_back({"c", Check::Outcome::kFailed, {"x", "y"}});
  // With a failure the sentence counts failures against the total, including the check that did
  // not run: 1 of 3.
  EXPECT_EQ(verification_summary(v), "Het depot is niet compleet: 1 van 3 controles mislukt");
  const nlohmann::json doc = to_json(v);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["whole"], false);
  // Checks are numbered from 1 in the JSON, so index 2 carries number 3, as in the printed report.
  EXPECT_EQ(doc["checks"][2]["check"], 3);
  EXPECT_EQ(doc["checks"][2]["outcome"], "mislukt");
  EXPECT_EQ(doc["checks"][1]["details"], nlohmann::json::array({"geen"}));
}

}  // namespace
}  // namespace vorbix::deposit
