#include "deposit/verify.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "announcement.hpp"
#include "crypto/vault.hpp"
#include "deposit/consistency.hpp"
#include "deposit/open.hpp"
#include "deposit/verify_pass.hpp"
#include "deposit/verify_report.hpp"
#include "diff/compare.hpp"
#include "diff/report.hpp"
#include "diff/side.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::deposit {

namespace {

using namespace verify_detail;
using Outcome = Check::Outcome;

// Paths listed per kind of difference before the rest is only counted.
constexpr std::size_t kPathsShown = 10;

std::string message(const std::exception_ptr& error) { return error_text(error); }

// May be called several times on one check: the outcome stays failed and the details keep the
// order of the calls. That order matters, because the first detail is printed on the check's own
// line and the others below it.
void fail(Check& check, std::string detail) {
  check.outcome = Outcome::kFailed;
  check.details.push_back(std::move(detail));
}

// Passes unless something failed.
void settle(Check& check) {
  // kNotRun is both the starting value and a final outcome, and the details tell them apart. A
  // check that was given a reason without fail() therefore stays not run, while one without
  // details has passed. Call this after the last finding and before the outcome is reported.
  if (check.outcome == Outcome::kNotRun && check.details.empty()) check.outcome = Outcome::kOk;
}

// What an archive's entries differ in from the inventory, as details; none
// when every record is unchanged.
std::vector<std::string> differences(const std::vector<inventory::Stats>& inventory,
                                     diff::Side entries, std::string_view inventory_name) {
  ui::NullReporter quiet;
  diff::Side side{std::vector<inventory::Stats>(inventory)};
  side.strip_common_prefix(quiet);
  const diff::DiffResult r = diff::compare(std::move(side), std::move(entries), quiet);
  return diff::difference_lines(r, inventory_name, kPathsShown);
}

struct InventoryFindings {
  Check check;
  std::optional<std::vector<inventory::Stats>> records;
};

InventoryFindings check_inventory(const std::string& path, const announcement::Announcement& a) {
  InventoryFindings found;
  Check& check = found.check;
  try {
    // One read of the file: its MD5 is taken of the bytes the CSV reader
    // reads (all of them, even when the records go wrong).
    std::vector<inventory::Stats> records;
    const InventoryRead read = read_inventory(
        path, [&](const inventory::RecordView& r) { records.push_back(inventory::to_stats(r)); });
    if (read.checksum != a.FINGERPRINT) {
      fail(check, checksum_difference(read.checksum, "FINGERPRINT", a.FINGERPRINT));
    }
    if (read.unreadable) {
      fail(check, "is geen leesbare fingerprint: " + message(read.unreadable));
    } else {
      if (auto count = file_count_difference(records.size(), a.FILE_COUNT)) fail(check, *count);
      found.records = std::move(records);
    }
  } catch (...) {
    fail(check, message(std::current_exception()));
  }
  return found;
}

// What the checks share: the deposit's files, the work begun once the
// announcement is read, and what a check found that a later one needs.
struct Deposit {
  Deposit(const Folders& f, const crypto::key::AskPassphrase& a, const std::optional<std::string>& key,
          std::string announcement)
      : folders(f), ask(a), key_file(key), announcement_path(std::move(announcement)) {}

  const Folders& folders;
  const crypto::key::AskPassphrase& ask;
  const std::optional<std::string>& key_file;
  std::string announcement_path;
  std::optional<announcement::Announcement> record;
  std::string object_path, csv_path, zip_path;

  std::optional<std::string> key_path;
  std::string no_key;     // why there is no key
  std::string key_error;  // why the key did not open the object
  // Declared before the work that reads through it: it goes last.
  std::unique_ptr<crypto::vault::PlainReader> reader;

  std::future<Pass> pass_work;
  std::future<ObjectRead> object_work;
  std::future<ArchiveRead> archive_work;
  std::future<InventoryFindings> inventory_work;
  std::optional<Pass> pass;

  std::optional<std::uint64_t> plain_size;               // what B.bin's header announces
  std::optional<std::vector<inventory::Stats>> records;      // B.csv's, when readable
  std::string inventory_name;
  ArchiveRead archive;
  // B.zip's differences from B.csv: when the plain archive is B.zip byte
  // for byte, its entries differ in these.
  std::optional<std::vector<std::string>> archive_differences;

  Pass& take_pass() {
    if (!pass) pass = pass_work.get();
    return *pass;
  }
};

// 1. The announcement, read and refused as from-announcement does.
Check check_announced(Deposit& d) {
  Check check;
  try {
    d.record = announcement::Announcement::read(d.announcement_path);
    check_announcement_name(d.record->BASE_NAME);
    check_announcement_name(d.record->CERTIFICAAT);
    d.object_path = d.folders.input_file(d.record->BASE_NAME + ".bin");
    if (!exists(d.object_path)) {
      fail(check, fmt::format("depotobject '{}' ontbreekt", util::lossy_utf8(d.object_path)));
    }
  } catch (...) {
    d.record.reset();
    fail(check, message(std::current_exception()));
  }
  return check;
}

// The key: named, or the notary's default beside the announcement.
void find_key(Deposit& d) {
  if (d.key_file) {
    d.key_path = d.folders.input_file(*d.key_file);
    return;
  }
  const std::string fallback = d.folders.input_file("private-" + d.record->CERTIFICAAT + ".key");
  try {
    if (exists(fallback)) d.key_path = fallback;
  } catch (...) {
    d.key_path = fallback;  // its error is the check's
  }
  if (!d.key_path) {
    d.no_key = fmt::format("geen sleutel: geef KEY_FILE op of plaats '{}'", util::lossy_utf8(fallback));
  }
}

// Once the announcement is read: the session key, and the object opened
// with it, then the files read side by side (with the key one pass reads
// B.bin and B.zip for the checks of both and of the contents); each check
// waits for its own work.
void begin_work(Deposit& d) {
  d.csv_path = d.folders.input_file(d.record->BASE_NAME + ".csv");
  d.zip_path = d.folders.input_file(d.record->BASE_NAME + ".zip");
  d.inventory_name = util::lossy_utf8(util::file_name(d.csv_path));
  find_key(d);
  if (d.key_path) {
    try {
      crypto::key::Pkey private_key = crypto::key::read_private_key(*d.key_path, d.ask);
      const crypto::SecretBytes session_key = d.record->decrypt_key(private_key.get());
      d.reader = std::make_unique<crypto::vault::PlainReader>(session_key.span(), d.object_path);
    } catch (...) {
      d.key_error = message(std::current_exception());
    }
  }
  if (d.reader) {
    d.pass_work = std::async(std::launch::async, run_pass, std::ref(*d.reader), d.object_path, d.zip_path);
  } else {
    d.object_work = std::async(std::launch::async, read_object, d.object_path);
    d.archive_work = std::async(std::launch::async, read_archive, d.zip_path);
  }
  d.inventory_work = std::async(std::launch::async, check_inventory, d.csv_path, *d.record);
}

// 2. B.bin: its checksum and its length against what its header announces.
Check check_object(Deposit& d) {
  Check check;
  const ObjectRead read = d.reader ? d.take_pass().object : d.object_work.get();
  if (!read.error.empty()) {
    fail(check, read.error);
    return check;
  }
  if (read.checksum != d.record->CHECKSUM) {
    fail(check, checksum_difference(read.checksum, "CHECKSUM", d.record->CHECKSUM));
  }
  d.plain_size = read.plain_size;
  const std::uint64_t expected = crypto::vault::container_size(read.plain_size);
  if (read.size != expected) {
    fail(check, fmt::format("lengte {} bytes past niet bij de {} bytes die de kop aankondigt "
                            "(verwacht {} bytes)",
                            read.size, read.plain_size, expected));
  }
  return check;
}

// 3. B.csv: its MD5, its records and their count.
Check check_fingerprint(Deposit& d) {
  InventoryFindings found = d.inventory_work.get();
  d.records = std::move(found.records);
  return std::move(found.check);
}

// 4. B.zip, when it is there, against B.csv and B.bin's header.
Check check_archive(Deposit& d) {
  Check check;
  d.archive = d.reader ? std::move(d.take_pass().archive) : d.archive_work.get();
  const ArchiveRead& found = d.archive;
  if (!found.present && found.error.empty()) {
    check.details = {"geen archief naast het depotobject"};
    return check;
  }
  if (!found.error.empty()) {
    fail(check, found.error);
    return check;
  }
  if (d.plain_size && found.size != *d.plain_size) {
    fail(check, fmt::format("grootte {} bytes, de kop van het depotobject kondigt {} bytes aan",
                            found.size, *d.plain_size));
  }
  if (d.records) {
    d.archive_differences = differences(*d.records, std::move(*d.archive.entries), d.inventory_name);
    for (const auto& line : *d.archive_differences) fail(check, line);
  } else if (check.details.empty()) {
    check.details = {"de fingerprint is niet leesbaar"};
  }
  return check;
}

// The plain archive held against B.zip byte for byte, where the pass
// compared them.
void compare_with_archive(const Deposit& d, const Pass& found, Check& check) {
  if (!found.compared || !found.error.empty()) return;
  if (found.first_difference) {
    fail(check, fmt::format("verschilt van '{}' vanaf byte {}", util::lossy_utf8(d.zip_path),
                            *found.first_difference));
  } else if (d.archive.size != d.reader->plain_size()) {
    fail(check, fmt::format("verschilt van '{}': {} bytes tegen {}", util::lossy_utf8(d.zip_path),
                            d.reader->plain_size(), d.archive.size));
  }
}

// 5. The plain archive, in memory only, against B.csv.
Check check_contents(Deposit& d) {
  Check check;
  if (!d.key_path) {
    check.details = {d.no_key};
    return check;
  }
  if (!d.key_error.empty()) {
    fail(check, d.key_error);
    return check;
  }
  Pass& found = d.take_pass();
  if (!found.error.empty()) fail(check, found.error);
  compare_with_archive(d, found, check);
  if (found.compared && found.error.empty() && check.details.empty() && d.archive_differences) {
    // Byte for byte B.zip, whose entries were held against B.csv already.
    for (const auto& line : *d.archive_differences) fail(check, line);
  } else if (found.error.empty()) {
    if (!d.records) {
      if (check.details.empty()) check.details = {"de fingerprint is niet leesbaar"};
    } else {
      // Without B.zip the pass hashed the plain archive's entries; when it
      // differs from B.zip they are read from the object once more.
      ArchiveRead plain = found.plain ? std::move(*found.plain)
                                      : read_plain_archive(*d.reader, util::lossy_utf8(d.object_path));
      if (!plain.error.empty()) {
        fail(check, plain.error);
      } else {
        for (auto& line : differences(*d.records, std::move(*plain.entries), d.inventory_name)) {
          fail(check, line);
        }
      }
    }
  }
  d.reader.reset();
  return check;
}

// One check: its line's name (`title` when the announcement could not be
// read and it does not run), and what it finds.
struct CheckRow {
  const char* title;
  std::function<std::string(const Deposit&)> name;
  std::function<Check(Deposit&)> run;
};

// The checks in their order; a check is one row.
const std::vector<CheckRow>& check_rows() {
  static const std::vector<CheckRow> rows = {
      {"Aanmeldbericht",
       [](const Deposit& d) { return fmt::format("Aanmeldbericht '{}'", util::lossy_utf8(d.announcement_path)); },
       check_announced},
      {"Depotobject",
       [](const Deposit& d) { return fmt::format("Depotobject '{}'", util::lossy_utf8(d.object_path)); },
       check_object},
      {"Fingerprint",
       [](const Deposit& d) { return fmt::format("Fingerprint '{}'", util::lossy_utf8(d.csv_path)); },
       check_fingerprint},
      {"Archief", [](const Deposit& d) { return fmt::format("Archief '{}'", util::lossy_utf8(d.zip_path)); },
       check_archive},
      {"Inhoud van het depotobject",
       [](const Deposit& d) {
         return d.key_path ? fmt::format("Inhoud van het depotobject met sleutel '{}'",
                                         util::lossy_utf8(*d.key_path))
                           : std::string("Inhoud van het depotobject");
       },
       check_contents},
  };
  return rows;
}

}  // namespace

Verification verify_deposit(const std::string& announcement_file,
                            const std::optional<std::string>& key_file, const Folders& folders,
                            ui::Reporter& report, const crypto::key::AskPassphrase& ask) {
  Deposit d(folders, ask, key_file, folders.input_file(announcement_file));
  Verification result;
  const std::vector<CheckRow>& rows = check_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Check& check = result.checks.emplace_back();
    // The first check reads the announcement that all others need.
    const bool runs = i == 0 || d.record;
    check.name = runs ? rows[i].name(d) : rows[i].title;
    report_check_line(report, i + 1, check.name);
    if (runs) {
      Check found = rows[i].run(d);
      check.outcome = found.outcome;
      check.details = std::move(found.details);
      settle(check);
    } else {
      check.details = {"het aanmeldbericht is niet leesbaar"};
    }
    report_check_outcome(report, check);
    if (i == 0 && d.record) begin_work(d);
  }
  return result;
}

}  // namespace vorbix::deposit
