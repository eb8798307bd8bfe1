/*
 * Runs five checks on a deposit and gives back their outcomes, writing each one to the reporter as
 * it is settled. The announcement is read first, since its BASE_NAME and CERTIFICAAT lead to the
 * other paths. Worker threads then read the object, the inventory and the archive and open the
 * object's chunks, while the calling thread collects their findings in the fixed order 2 to 5.
 * Workers hand back plain structs and leave the reporter and the result to the calling thread.
 * Findings flow forward: the plain size from check 2, the records from check 3 and the archive's
 * differences from check 4 are used by the checks after them.
 */
#include "deposit/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "announcement.hpp"
#include "archive/zip_reader.hpp"
#include "crypto/checksum.hpp"
#include "crypto/key.hpp"
#include "crypto/vault.hpp"
#include "deposit/open.hpp"
#include "diff/compare.hpp"
#include "diff/side.hpp"
#include "inventory/csv.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::deposit {

namespace {

using Outcome = Check::Outcome;

// Paths listed per kind of difference before the rest is only counted.
constexpr std::size_t kPathsShown = 10;

// Turns a caught exception into one line of detail by rethrowing it to recover its type. An Error
// with message "a" and causes "b" and "c" gives "a: b: c"; something thrown that is no
// std::exception gets a fixed text.
std::string message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string text = message_of(e);
    if (const auto* own = dynamic_cast<const Error*>(&e)) {
      for (const auto& cause : own->causes()) text += ": " + cause;
    }
    return text;
  } catch (...) {
    return "onbekende fout";
  }
}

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

// A regular file that exists; false for a missing one, the system's error
// for one that cannot be looked at.
bool exists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOENT alone means missing. Other errors, such as a folder that may not be searched, are
  // thrown, so that they do not pass for an absent file.
  if (errno == ENOENT) return false;
  throw_last_os_error();
}

std::uint64_t file_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw_last_os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

// An inventory packed for the comparison, common prefix cut as diff cuts it.
diff::Side packed(std::vector<stats::Stats> records) {
  // The check's line is still open while this work runs, so whatever the comparison would report
  // goes to a reporter that discards it.
  ui::NullReporter quiet;
  diff::Side side(std::move(records));
  side.strip_common_prefix(quiet);
  return side;
}

// An archive's entries as an inventory side.
template <class Read>
diff::Side archive_side(Read&& read) {
  ui::NullReporter quiet;
  diff::Side side;
  // Each record is packed as the ZIP reader delivers it, without a list of all records in between.
  // The common prefix depends on the whole set, so it can be cut only after the last one.
  read([&](const stats::RecordView& r) { side.add(r); });
  side.strip_common_prefix(quiet);
  return side;
}

// What an archive's entries differ in from the inventory, as details; none
// when every record is unchanged.
std::vector<std::string> differences(const std::vector<stats::Stats>& inventory,
                                     diff::Side entries, std::string_view inventory_name) {
  ui::NullReporter quiet;
  // The inventory is the old side and the archive the new one, so "toegevoegd" means present in
  // the archive but not in the inventory. The inventory is copied for the comparison because
  // checks 4 and 5 may both need it; the entries are used up.
  const diff::DiffResult r = diff::compare(packed(inventory), std::move(entries), quiet);
  std::vector<std::string> out;
  if (r.added.empty() && r.moved.empty() && r.removed.empty() && r.modified.empty()) return out;
  out.push_back(fmt::format(
      "{} ongewijzigd, {} toegevoegd, {} verplaatst, {} verwijderd, {} gewijzigd ten opzichte van {}",
      r.unchanged.size(), r.added.size(), r.moved.size(), r.removed.size(), r.modified.size(),
      inventory_name));
  // With 12 added paths this gives ten lines "toegevoegd: ..." and then "toegevoegd: en nog 2".
  // With exactly ten there is no closing line, and an empty list gives nothing.
  const auto list = [&](std::string_view kind, const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size() && i < kPathsShown; ++i) {
      out.push_back(fmt::format("{}: {}", kind, paths[i]));
    }
    if (paths.size() > kPathsShown) {
      out.push_back(fmt::format("{}: en nog {}", kind, paths.size() - kPathsShown));
    }
  };
  list("toegevoegd", r.added);
  std::vector<std::string> moved;
  for (const auto& [from, to] : r.moved) moved.push_back(from + " -> " + to);
  list("verplaatst", moved);
  list("verwijderd", r.removed);
  list("gewijzigd", r.modified);
  return out;
}

// Check 2's own findings, and the plain size the header announces.
struct ObjectFindings {
  Check check;
  // Set once the header has been read, even when the checksum or the length is wrong; empty when
  // an exception came first. Check 4 leaves out its size comparison when this is empty.
  std::optional<std::uint64_t> plain_size;
};

// Runs on a worker thread and turns its exceptions into details, so that collecting the result
// does not throw in the middle of a report line. A wrong checksum does not stop the length check,
// but an object that cannot be read ends both.
ObjectFindings check_object(const std::string& path, const Announcement& a) {
  ObjectFindings found;
  Check& check = found.check;
  try {
    const std::string checksum = crypto::calculate_file_checksum(path);
    if (checksum != a.CHECKSUM) {
      fail(check, fmt::format("checksum {} komt niet overeen met CHECKSUM {}", checksum, a.CHECKSUM));
    }
    const std::uint64_t plain = crypto::vault::read_plain_size(path);
    found.plain_size = plain;
    // The header gives the size of the plain archive, from which the length of the whole object
    // follows. An object cut short or with bytes added is thus noticed without decrypting it.
    const std::uint64_t expected = crypto::vault::container_size(plain);
    const std::uint64_t actual = file_size(path);
    if (actual != expected) {
      fail(check, fmt::format("lengte {} bytes past niet bij de {} bytes die de kop aankondigt "
                              "(verwacht {} bytes)",
                              actual, plain, expected));
    }
  } catch (...) {
    fail(check, message(std::current_exception()));
  }
  return found;
}

struct InventoryFindings {
  Check check;
  // Empty when the CSV could not be read. Records that were read are kept even if the checksum or
  // the count is wrong, so checks 4 and 5 can still compare against them.
  std::optional<std::vector<stats::Stats>> records;
};

InventoryFindings check_inventory(const std::string& path, const Announcement& a) {
  InventoryFindings found;
  Check& check = found.check;
  try {
    const std::string checksum = crypto::calculate_file_checksum(path);
    if (checksum != a.FINGERPRINT) {
      fail(check,
           fmt::format("checksum {} komt niet overeen met FINGERPRINT {}", checksum, a.FINGERPRINT));
    }
    // A try of its own, so that a parse error is named as such and stands beside a checksum
    // mismatch already found.
    try {
      found.records = io::read_csv(path);
    } catch (...) {
      fail(check, "is geen leesbare fingerprint: " + message(std::current_exception()));
    }
    if (found.records) {
      const std::uint64_t count = found.records->size();
      // Zero is tested first because the count is unsigned and 0 - 1 would wrap to the largest
      // value. A FILE_COUNT of 3 asks for 4 records.
      if (count == 0 || count - 1 != a.FILE_COUNT) {
        fail(check, fmt::format("{} records, verwacht FILE_COUNT + 1 = {}", count, a.FILE_COUNT + 1));
      }
    }
  } catch (...) {
    fail(check, message(std::current_exception()));
  }
  return found;
}

// B.zip read as an inventory (the comparison waits for B.csv).
struct ArchiveRead {
  // False as well when looking for the file failed, so read it together with `error`: absent
  // without an error means there is no archive. When present and without an error, `entries` is
  // filled.
  bool present = false;
  std::uint64_t size = 0;
  std::optional<diff::Side> entries;
  std::string error;
};

ArchiveRead read_archive(const std::string& path) {
  ArchiveRead found;
  try {
    found.present = exists(path);
    if (!found.present) return found;
    found.size = file_size(path);
    found.entries = archive_side([&](const stats::RecordSink& each) { io::read_zip(path, each); });
  } catch (...) {
    found.error = message(std::current_exception());
  }
  return found;
}

// The deposit object opened with the session key, every chunk, and its plain
// bytes held against B.zip's when there is one.
struct Opened {
  std::string error;  // the first chunk that does not open
  bool compared = false;
  std::optional<std::uint64_t> first_difference;  // a plain offset where B.zip differs
};

// Runs on a worker thread and borrows `reader`, which must outlive the call. Without an archive
// the chunks are still opened, which by itself shows whether the key fits the object.
Opened open_object(crypto::vault::PlainReader& reader, const std::string& zip_path,
                   bool zip_present) {
  Opened found;
  fs::Fd zip;
  // An archive that cannot be opened is not compared here; its own check
  // says why.
  if (zip_present) zip = fs::open_read(zip_path);
  found.compared = static_cast<bool>(zip);
  // Guards first_difference, which callbacks for different chunks may want to set at the same
  // time.
  std::mutex mutex;
  try {
    reader.open_all([&](std::uint64_t offset, std::span<const std::uint8_t> plain) {
      if (!zip) return;
      const std::uint64_t size = reader.plain_size();
      if (offset >= size) return;
      // Cuts the span at the end of the plain archive. With a plain size of 10, a span of 4 bytes
      // at offset 8 is compared over 2 bytes.
      plain = plain.first(static_cast<std::size_t>(std::min<std::uint64_t>(plain.size(), size - offset)));
      std::vector<std::uint8_t> theirs(plain.size());
      // When B.zip ends inside this span, n is smaller than the span and the end of B.zip counts
      // as the difference: 50 plain bytes at offset 100 against an archive of 120 bytes give n =
      // 20 and a difference at byte 120. An archive that is longer goes unnoticed here;
      // verify_deposit compares the sizes for that.
      const std::size_t n = fs::read_full_at(zip.get(), theirs, offset);
      std::size_t same = 0;
      while (same < n && theirs[same] == plain[same]) ++same;
      if (same == plain.size()) return;
      std::lock_guard lock(mutex);
      const std::uint64_t at = offset + same;
      // Keeps the lowest offset, so the answer does not depend on the order in which the chunks
      // are handled.
      if (!found.first_difference || at < *found.first_difference) found.first_difference = at;
    });
  } catch (...) {
    found.error = message(std::current_exception());
  }
  return found;
}

// The plain archive as a byte source for the ZIP reader.
class PlainSource final : public io::ByteSource {
 public:
  explicit PlainSource(crypto::vault::PlainReader& reader) : reader_(reader) {}
  std::uint64_t size() const override { return reader_.plain_size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return reader_.read_at(offset, buf);
  }

 private:
  // Borrowed: the reader must stay alive as long as this source is in use.
  crypto::vault::PlainReader& reader_;
};

void report_line(ui::Reporter& report, std::size_t number, const std::string& name) {
  // Leaves the line without a newline for report_outcome to finish. The flush makes the name
  // visible while the check's work is still going on.
  report.text(fmt::format("{}. {}", number, name));
  report.flush();
}

void report_outcome(ui::Reporter& report, const Check& check) {
  switch (check.outcome) {
    case Outcome::kOk:
      report.text(": ok\n");
      break;
    case Outcome::kFailed:
    case Outcome::kNotRun: {
      const std::string first = check.details.empty() ? std::string() : check.details.front();
      // With a first detail "x", a failed check prints ": x" and one that did not run prints ":
      // niet uitgevoerd (x)". Without details the latter is just ": niet uitgevoerd".
      report.text(fmt::format(": {}{}{}\n", check.outcome == Outcome::kNotRun ? "niet uitgevoerd" : "",
                              check.outcome == Outcome::kNotRun && !first.empty() ? " (" : "",
                              check.outcome == Outcome::kNotRun && !first.empty() ? first + ")"
                                                                                  : first));
      for (std::size_t i = 1; i < check.details.size(); ++i) {
        report.item("   " + check.details[i]);
      }
      break;
    }
  }
}

}  // namespace

std::size_t Verification::failed() const {
  // Checks that did not run are not counted, so a deposit without a key or without B.zip can still
  // be whole.
  return static_cast<std::size_t>(std::count_if(checks.begin(), checks.end(), [](const Check& c) {
    return c.outcome == Outcome::kFailed;
  }));
}

std::string_view outcome_text(Check::Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk: return "ok";
    case Outcome::kFailed: return "mislukt";
    case Outcome::kNotRun: break;
  }
  return "niet uitgevoerd";
}

// With four checks passed and one not run it says "4 van 5 controles uitgevoerd, alle in orde";
// with one failed it says "1 van 5 controles mislukt", whatever the number that did not run.
std::string verification_summary(const Verification& result) {
  const std::size_t failed = result.failed();
  if (failed == 0) {
    const auto ran = std::count_if(result.checks.begin(), result.checks.end(),
                                   [](const Check& c) { return c.outcome == Outcome::kOk; });
    return fmt::format("Het depot is compleet: {} van {} controles uitgevoerd, alle in orde", ran,
                       result.checks.size());
  }
  return fmt::format("Het depot is niet compleet: {} van {} controles mislukt", failed,
                     result.checks.size());
}

Verification verify_deposit(const std::string& announcement_file,
                            const std::optional<std::string>& key_file, const Folders& folders,
                            ui::Reporter& report) {
  Verification result;
  // Sized before the references below are taken; adding a check later would move the elements and
  // leave those references dangling.
  result.checks.resize(5);
  Check& announced = result.checks[0];
  Check& object = result.checks[1];
  Check& inventory = result.checks[2];
  Check& archive = result.checks[3];
  Check& opened = result.checks[4];

  // 1. The announcement, read and refused as from-announcement does.
  const std::string announcement_path = folders.input_file(announcement_file);
  announced.name = fmt::format("Aanmeldbericht '{}'", fs::lossy_utf8(announcement_path));
  report_line(report, 1, announced.name);
  std::optional<Announcement> record;
  std::string object_path;
  try {
    record = Announcement::read(announcement_path);
    // Both names are checked before they become part of a path, as the announcement could
    // otherwise point outside the input folder.
    check_announcement_name(record->BASE_NAME);
    check_announcement_name(record->CERTIFICAAT);
    object_path = folders.input_file(record->BASE_NAME + ".bin");
    // A missing object fails this check without an exception, so the record is kept and the other
    // checks still run.
    if (!exists(object_path)) {
      fail(announced, fmt::format("depotobject '{}' ontbreekt", fs::lossy_utf8(object_path)));
    }
  } catch (...) {
    // The record may have been read before a name was refused. Dropping it keeps the later checks
    // from building paths with that name.
    record.reset();
    fail(announced, message(std::current_exception()));
  }
  settle(announced);
  report_outcome(report, announced);

  if (!record) {
    const std::string why = "het aanmeldbericht is niet leesbaar";
    const char* names[] = {"Depotobject", "Fingerprint", "Archief", "Inhoud van het depotobject"};
    // The paths depend on BASE_NAME, so these checks get general names. The reason is set without
    // fail(), which leaves them not run instead of failed.
    for (std::size_t i = 1; i < 5; ++i) {
      result.checks[i].name = names[i - 1];
      result.checks[i].details = {why};
      report_line(report, i + 1, result.checks[i].name);
      report_outcome(report, result.checks[i]);
    }
    return result;
  }

  const std::string csv_path = folders.input_file(record->BASE_NAME + ".csv");
  const std::string zip_path = folders.input_file(record->BASE_NAME + ".zip");

  // The key: named, or the notary's default beside the announcement.
  std::optional<std::string> key_path;
  std::string no_key;
  if (key_file) {
    // A named key is not looked up here: if it is missing, reading it fails and so does check 5. A
    // missing default key merely leaves check 5 not run.
    key_path = folders.input_file(*key_file);
  } else {
    const std::string fallback = folders.input_file("private-" + record->CERTIFICAAT + ".key");
    try {
      if (exists(fallback)) key_path = fallback;
    } catch (...) {
      key_path = fallback;  // its error is the check's
    }
    if (!key_path) {
      no_key = fmt::format("geen sleutel: geef KEY_FILE op of plaats '{}'", fs::lossy_utf8(fallback));
    }
  }

  // The files are read side by side from here on; each check's line waits
  // for its own work.
  auto object_work = std::async(std::launch::async, check_object, object_path, *record);
  // The arguments are copied into the task, so the worker does not depend on the caller's strings
  // or record.
  auto inventory_work = std::async(std::launch::async, check_inventory, csv_path, *record);
  auto archive_work = std::async(std::launch::async, read_archive, zip_path);

  // The session key, and the object's chunks opened with it.
  std::string key_error;
  // Declared before open_work so that it is destroyed after it: the destructor of a future from
  // std::async waits for its thread, which still uses the reader. Swapping the two would let that
  // thread outlive the reader when an exception leaves this function.
  std::unique_ptr<crypto::vault::PlainReader> reader;
  std::future<Opened> open_work;
  if (key_path) {
    try {
      crypto::key::Pkey private_key = crypto::key::read_private_key(*key_path);
      const crypto::SecretBytes session_key = record->decrypt_key(private_key.get());
      reader = std::make_unique<crypto::vault::PlainReader>(session_key.span(), object_path);
      bool zip_present = false;
      try {
        // An error here is dropped because read_archive meets the same path and reports it under
        // check 4. The object is then opened without a comparison.
        zip_present = exists(zip_path);
      } catch (...) {
      }
      // std::ref hands the worker this very reader, where std::async would otherwise try to copy
      // it. Check 5 uses the same reader again once the worker is done.
      open_work = std::async(std::launch::async, open_object, std::ref(*reader), zip_path, zip_present);
    } catch (...) {
      // Kept until check 5 has its line, since the lines of checks 2 to 4 come first.
      key_error = message(std::current_exception());
    }
  }

  // 2. B.bin
  object.name = fmt::format("Depotobject '{}'", fs::lossy_utf8(object_path));
  report_line(report, 2, object.name);
  ObjectFindings object_found = object_work.get();
  // Outcome and details are taken over separately because the worker's Check has no name;
  // assigning it whole would wipe the one set above.
  object.outcome = object_found.check.outcome;
  object.details = std::move(object_found.check.details);
  settle(object);
  report_outcome(report, object);

  // 3. B.csv
  inventory.name = fmt::format("Fingerprint '{}'", fs::lossy_utf8(csv_path));
  report_line(report, 3, inventory.name);
  InventoryFindings inventory_found = inventory_work.get();
  inventory.outcome = inventory_found.check.outcome;
  inventory.details = std::move(inventory_found.check.details);
  settle(inventory);
  report_outcome(report, inventory);
  const auto& records = inventory_found.records;
  const std::string inventory_name = fs::lossy_utf8(fs::file_name(csv_path));

  // 4. B.zip
  archive.name = fmt::format("Archief '{}'", fs::lossy_utf8(zip_path));
  report_line(report, 4, archive.name);
  ArchiveRead archive_found = archive_work.get();
  // Kept for the last check: when the decrypted archive is B.zip byte for
  // byte, its entries are these.
  std::optional<std::vector<std::string>> archive_differences;
  if (!archive_found.present && archive_found.error.empty()) {
    // A deposit without B.zip is no failure: the reason is set without fail(), so settle() leaves
    // the check not run.
    archive.details = {"geen archief naast het depotobject"};
  } else if (!archive_found.error.empty()) {
    fail(archive, archive_found.error);
  } else {
    if (object_found.plain_size && archive_found.size != *object_found.plain_size) {
      fail(archive, fmt::format("grootte {} bytes, de kop van het depotobject kondigt {} bytes aan",
                                archive_found.size, *object_found.plain_size));
    }
    if (records) {
      // From here on archive_differences holds a value, even if the list is empty. Check 5 reads
      // that as "the comparison was made", which is something else than "no differences found".
      archive_differences = differences(*records, std::move(*archive_found.entries), inventory_name);
      for (auto& d : *archive_differences) fail(archive, d);
    } else if (archive.details.empty()) {
      // Given as the reason for not running only when the size raised no failure; otherwise that
      // failure already decides the check.
      archive.details = {"de fingerprint is niet leesbaar"};
    }
  }
  settle(archive);
  report_outcome(report, archive);

  // 5. The plain archive, in memory only.
  opened.name = key_path ? fmt::format("Inhoud van het depotobject met sleutel '{}'",
                                       fs::lossy_utf8(*key_path))
                         : std::string("Inhoud van het depotobject");
  report_line(report, 5, opened.name);
  if (!key_path) {
    opened.details = {no_key};
  } else if (!key_error.empty()) {
    fail(opened, key_error);
  } else {
    // Waits until the worker has finished with the reader, so that the ZIP reading below has it to
    // itself.
    const Opened found = open_work.get();
    if (!found.error.empty()) fail(opened, found.error);
    // After an error some chunks may not have been compared, so neither a difference nor a match
    // would say anything about the whole object.
    if (found.compared && found.error.empty()) {
      if (found.first_difference) {
        fail(opened, fmt::format("verschilt van '{}' vanaf byte {}", fs::lossy_utf8(zip_path),
                                 *found.first_difference));
      } else if (archive_found.size != reader->plain_size()) {
        // All plain bytes were matched, so B.zip goes on after them: for example 100 plain bytes
        // against an archive of 120.
        fail(opened, fmt::format("verschilt van '{}': {} bytes tegen {}", fs::lossy_utf8(zip_path),
                                 reader->plain_size(), archive_found.size));
      }
    }
    // Requires a finished comparison without findings, and entries that check 4 could hold against
    // the inventory. Its result then holds here too, which saves decrypting and reading the
    // archive a second time.
    const bool same_as_archive =
        found.compared && found.error.empty() && opened.details.empty() && archive_differences;
    if (same_as_archive) {
      // Byte for byte B.zip, whose entries were held against B.csv already.
      for (const auto& d : *archive_differences) fail(opened, d);
    } else if (found.error.empty()) {
      if (!records) {
        if (opened.details.empty()) opened.details = {"de fingerprint is niet leesbaar"};
      } else {
        try {
          // Lets the ZIP reader fetch the parts it asks for straight from the encrypted object, so
          // no plain text reaches the disk. This also covers a missing or differing B.zip.
          PlainSource source(*reader);
          diff::Side entries = archive_side([&](const stats::RecordSink& each) {
            io::read_zip(source, fs::lossy_utf8(object_path), each);
          });
          for (auto& d : differences(*records, std::move(entries), inventory_name)) fail(opened, d);
        } catch (...) {
          fail(opened, message(std::current_exception()));
        }
      }
    }
  }
  // Nothing borrows the reader any more: the worker's result has been collected and the ZIP source
  // has gone out of scope.
  reader.reset();
  settle(opened);
  report_outcome(report, opened);
  return result;
}

}  // namespace vorbix::deposit
