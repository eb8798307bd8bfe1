// Whether the files beside an announcement still agree with it: the check
// send makes before it signs, on a small deposit of two files whose
// announcement records their checksums and count.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "announcement.hpp"
#include "crypto/checksum.hpp"
#include "deposit/consistency.hpp"
#include "ui/reporter.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::deposit {
namespace {

const char* const kInventory =
    "folder,file,size,hash\n"
    "p,a.txt,6,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
    "p,b.txt,6,bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
    "p,c.txt,6,cccccccccccccccccccccccccccccccc\n";

// The deposit "p" in `dir`/in and its announcement as make would record it
// (three records: FILE_COUNT 2).
struct Deposit {
  test::TempDir dir;
  std::string folder = dir / "in";
  announcement::Announcement record;

  Deposit() {
    test::write_file(folder + "/p.bin", "the deposit object's bytes");
    test::write_file(folder + "/p.csv", kInventory);
    record.BASE_NAME = "p";
    record.CHECKSUM = crypto::calculate_file_checksum(folder + "/p.bin");
    record.FINGERPRINT = crypto::calculate_file_checksum(folder + "/p.csv");
    record.FILE_COUNT = 2;
  }
  std::string file(const std::string& name) const { return folder + "/" + name; }
  void change_a_byte(const std::string& name) const {
    std::string bytes = test::read_file(file(name));
    bytes[bytes.size() / 2] ^= 1;
    test::write_file(file(name), bytes);
  }
};

// The error and its causes, one per line; "" when nothing is thrown.
std::string refusal(const std::function<void()>& check) {
  try {
    check();
  } catch (const Error& e) {
    std::string text = e.what();
    for (const auto& cause : e.causes()) text += "\n" + cause;
    return text;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

struct Case {
  const char* name;
  std::function<void(Deposit&)> change;
  // The error and its causes, one a line, with "{dir}" for the deposit's
  // folder, "{bin}" and "{csv}" for the files' checksums as they are now and
  // "{CHECKSUM}" and "{FINGERPRINT}" for the announced ones; "" when the
  // announcement may be sent.
  std::string refused;
};

class FilesBeside : public testing::TestWithParam<Case> {};

std::string filled(std::string text, const Deposit& d) {
  const auto sum = [&](const std::string& name) {
    return test::exists(d.file(name)) ? crypto::calculate_file_checksum(d.file(name)) : "";
  };
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"{dir}", d.folder},         {"{bin}", sum("p.bin")},
      {"{csv}", sum("p.csv")},     {"{CHECKSUM}", d.record.CHECKSUM},
      {"{FINGERPRINT}", d.record.FINGERPRINT}};
  for (const auto& [field, value] : fields) {
    for (auto at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size())) {
      text.replace(at, field.size(), value);
    }
  }
  return text;
}

TEST_P(FilesBeside, AgreeWithTheAnnouncementOrRefuse) {
  const auto& c = GetParam();
  Deposit d;
  c.change(d);
  ui::NullReporter quiet;
  EXPECT_EQ(refusal([&] { check_files_beside(d.file("p.json"), d.record, quiet); }),
            filled(c.refused, d));
}

const std::string kObjectDiffers =
    "Aanmeldbericht niet verzonden: '{dir}/p.bin' komt niet overeen met het aanmeldbericht\n"
    "checksum {bin} komt niet overeen met CHECKSUM {CHECKSUM}";
const std::string kInventoryDiffers =
    "Aanmeldbericht niet verzonden: '{dir}/p.csv' komt niet overeen met het aanmeldbericht\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FilesBeside,
    testing::Values(
        Case{"Whole", [](Deposit&) {}, ""},
        Case{"ObjectByteChanged", [](Deposit& d) { d.change_a_byte("p.bin"); }, kObjectDiffers},
        Case{"ObjectCut",
             [](Deposit& d) { std::filesystem::resize_file(d.file("p.bin"), 3); }, kObjectDiffers},
        Case{"InventoryByteChanged", [](Deposit& d) { d.change_a_byte("p.csv"); },
             kInventoryDiffers + "checksum {csv} komt niet overeen met FINGERPRINT {FINGERPRINT}"},
        // The inventory as it was, an announcement that counts one file more.
        Case{"CountOff", [](Deposit& d) { d.record.FILE_COUNT = 3; },
             kInventoryDiffers + "3 records, verwacht FILE_COUNT + 1 = 4"},
        Case{"InventoryWithARecordMore",
             [](Deposit& d) {
               test::write_file(d.file("p.csv"), std::string(kInventory) +
                                                     "p,d.txt,6,dddddddddddddddddddddddddddddddd\n");
             },
             kInventoryDiffers +
                 "checksum {csv} komt niet overeen met FINGERPRINT {FINGERPRINT}\n"
                 "4 records, verwacht FILE_COUNT + 1 = 3"},
        Case{"InventoryThatIsNoCsv",
             [](Deposit& d) {
               test::write_file(d.file("p.csv"), "folder,file\np,a.txt\n");
               d.record.FINGERPRINT = crypto::calculate_file_checksum(d.file("p.csv"));
             },
             kInventoryDiffers + "is geen leesbare fingerprint: CSV error: record 1 (line: 2, byte: "
                                 "12): missing field `size`"},
        // Both differ: the deposit object is named.
        Case{"BothDiffer",
             [](Deposit& d) {
               d.change_a_byte("p.bin");
               d.change_a_byte("p.csv");
             },
             kObjectDiffers},
        // Moved to the staging area: what is not there is not checked.
        Case{"BothMovedAway",
             [](Deposit& d) {
               std::filesystem::remove(d.file("p.bin"));
               std::filesystem::remove(d.file("p.csv"));
             },
             ""},
        Case{"ObjectMovedAwayInventoryChanged",
             [](Deposit& d) {
               std::filesystem::remove(d.file("p.bin"));
               d.change_a_byte("p.csv");
             },
             kInventoryDiffers + "checksum {csv} komt niet overeen met FINGERPRINT {FINGERPRINT}"},
        Case{"InventoryMovedAwayObjectChanged",
             [](Deposit& d) {
               std::filesystem::remove(d.file("p.csv"));
               d.change_a_byte("p.bin");
             },
             kObjectDiffers},
        // Files of that name elsewhere (the input folder, the working
        // folder) are not the ones beside the announcement.
        Case{"OnlyElsewhere",
             [](Deposit& d) {
               std::filesystem::rename(d.file("p.bin"), d.dir / "p.bin");
               std::filesystem::rename(d.file("p.csv"), d.dir / "p.csv");
               d.change_a_byte("../p.bin");
             },
             ""},
        // A base name that is no plain name names no file beside it.
        Case{"BaseNameWithAFolder",
             [](Deposit& d) {
               test::write_file(d.dir / "p.bin", "other bytes");
               d.record.BASE_NAME = "../p";
             },
             ""}),
    test::CaseName());

TEST(FilesBeside, AFileThatCannotBeReadIsAnError) {
  Deposit d;
  std::filesystem::remove(d.file("p.csv"));
  std::filesystem::create_directory(d.file("p.csv"));
  ui::NullReporter quiet;
  EXPECT_EQ(refusal([&] { check_files_beside(d.file("p.json"), d.record, quiet); }),
            "Aanmeldbericht niet verzonden: '" + d.file("p.csv") +
                "' kon niet worden gelezen\nIs a directory");
}

}  // namespace
}  // namespace vorbix::deposit
