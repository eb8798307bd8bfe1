#include "deposit/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "announcement.hpp"
#include "archive/zip_reader.hpp"
#include "crypto/checksum.hpp"
#include "crypto/key.hpp"
#include "crypto/md5_lanes.hpp"
#include "crypto/vault.hpp"
#include "deposit/consistency.hpp"
#include "deposit/open.hpp"
#include "diff/compare.hpp"
#include "diff/report.hpp"
#include "diff/side.hpp"
#include "inventory/csv.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/regular_file.hpp"

namespace vorbix::deposit {

namespace {

using Outcome = Check::Outcome;

// Paths listed per kind of difference before the rest is only counted.
constexpr std::size_t kPathsShown = 10;

std::string message(const std::exception_ptr& error) { return error_text(error); }

void fail(Check& check, std::string detail) {
  check.outcome = Outcome::kFailed;
  check.details.push_back(std::move(detail));
}

// Passes unless something failed.
void settle(Check& check) {
  if (check.outcome == Outcome::kNotRun && check.details.empty()) check.outcome = Outcome::kOk;
}

// A regular file that exists; false for a missing one, the system's error
// for one that cannot be looked at.
bool exists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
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
  read([&](const stats::RecordView& r) { side.add(r); });
  side.strip_common_prefix(quiet);
  return side;
}

// What an archive's entries differ in from the inventory, as details; none
// when every record is unchanged.
std::vector<std::string> differences(const std::vector<stats::Stats>& inventory,
                                     diff::Side entries, std::string_view inventory_name) {
  ui::NullReporter quiet;
  const diff::DiffResult r = diff::compare(packed(inventory), std::move(entries), quiet);
  std::vector<std::string> out;
  if (r.added.empty() && r.moved.empty() && r.removed.empty() && r.modified.empty()) return out;
  out.push_back(fmt::format(
      "{} ongewijzigd, {} toegevoegd, {} verplaatst, {} verwijderd, {} gewijzigd ten opzichte van {}",
      r.unchanged.size(), r.added.size(), r.moved.size(), r.removed.size(), r.modified.size(),
      inventory_name));
  std::vector<std::string> changes = diff::change_lines(r, kPathsShown);
  out.insert(out.end(), std::make_move_iterator(changes.begin()),
             std::make_move_iterator(changes.end()));
  return out;
}

// What check 2 needs of B.bin: its checksum, the plain size its header
// announces and its length; read on its own, or by the pass that decrypts it.
struct ObjectRead {
  std::string checksum;
  std::uint64_t plain_size = 0;
  std::uint64_t size = 0;
  std::string error;  // why it could not be read
};

ObjectRead read_object(const std::string& path) {
  ObjectRead read;
  try {
    // One descriptor for all three, on a regular file only.
    const fs::Fd fd = crypto::open_for_checksum(path);
    read.checksum = crypto::calculate_fd_checksum(fd.get());
    read.plain_size = crypto::vault::read_plain_size(fd.get());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw_last_os_error();
    read.size = static_cast<std::uint64_t>(st.st_size);
  } catch (...) {
    read.error = message(std::current_exception());
  }
  return read;
}

// Check 2's own findings, and the plain size the header announces.
struct ObjectFindings {
  Check check;
  std::optional<std::uint64_t> plain_size;
};

ObjectFindings check_object(const ObjectRead& read, const Announcement& a) {
  ObjectFindings found;
  Check& check = found.check;
  if (!read.error.empty()) {
    fail(check, read.error);
    return found;
  }
  if (read.checksum != a.CHECKSUM) {
    fail(check, checksum_difference(read.checksum, "CHECKSUM", a.CHECKSUM));
  }
  found.plain_size = read.plain_size;
  const std::uint64_t expected = crypto::vault::container_size(read.plain_size);
  if (read.size != expected) {
    fail(check, fmt::format("lengte {} bytes past niet bij de {} bytes die de kop aankondigt "
                            "(verwacht {} bytes)",
                            read.size, read.plain_size, expected));
  }
  return found;
}

struct InventoryFindings {
  Check check;
  std::optional<std::vector<stats::Stats>> records;
};

InventoryFindings check_inventory(const std::string& path, const Announcement& a) {
  InventoryFindings found;
  Check& check = found.check;
  try {
    // One read of the file: its MD5 is taken of the bytes the CSV reader
    // reads (all of them, even when the records go wrong).
    std::vector<stats::Stats> records;
    const InventoryRead read = read_inventory(
        path, [&](const stats::RecordView& r) { records.push_back(stats::to_stats(r)); });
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

// B.zip read as an inventory (the comparison waits for B.csv).
struct ArchiveRead {
  bool present = false;
  std::uint64_t size = 0;
  std::optional<diff::Side> entries;
  std::string error;
};

// Reads an archive's entries through `read` (which hands them to its sink)
// into `found`.
template <class Read>
void read_entries(ArchiveRead& found, Read&& read) {
  try {
    found.entries = archive_side(std::forward<Read>(read));
  } catch (...) {
    found.error = message(std::current_exception());
  }
}

ArchiveRead read_archive(const std::string& path) {
  ArchiveRead found;
  try {
    found.present = exists(path);
    if (!found.present) return found;
    found.size = file_size(path);
  } catch (...) {
    found.error = message(std::current_exception());
    return found;
  }
  read_entries(found, [&](const stats::RecordSink& each) { io::read_zip(path, each); });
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
  crypto::vault::PlainReader& reader_;
};

// An archive whose bytes stream past in order (pushed by one thread) for the
// ZIP reader on another. The bytes it may still read are kept in a window of
// a few MiB; a read beyond the window (the end records and the central
// directory, which come first) or before it goes to `elsewhere`. The window
// is wiped when it goes: it may hold plain bytes.
class StreamedArchive final : public io::ByteSource {
 public:
  using Elsewhere = std::function<std::size_t(std::uint64_t, std::span<std::uint8_t>)>;
  static constexpr std::size_t kWindow = 8u << 20;

  StreamedArchive(std::uint64_t size, Elsewhere elsewhere)
      : size_(size), elsewhere_(std::move(elsewhere)) {}
  ~StreamedArchive() override { sodium_memzero(window_.data(), window_.size()); }
  StreamedArchive(const StreamedArchive&) = delete;
  StreamedArchive& operator=(const StreamedArchive&) = delete;

  std::uint64_t size() const override { return size_; }

  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mutex_);
    if (offset < start_ || offset + buf.size() > start_ + kWindow || buf.size() > kWindow) {
      lock.unlock();
      return elsewhere_(offset, buf);
    }
    // Reads within an entry go forward: what lies before this one, short of
    // where the later entries start, is let go.
    start_ = std::max(start_, std::min({offset, next_, end_}));
    changed_.notify_all();  // room for the pushing thread
    const std::uint64_t want = std::min<std::uint64_t>(offset + buf.size(), size_);
    changed_.wait(lock, [&] { return end_ >= want || closed_; });
    const std::uint64_t until = std::min(want, end_);
    std::size_t n = 0;
    for (std::uint64_t at = offset; at < until;) {
      const auto from = static_cast<std::size_t>(at % kWindow);
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(until - at, kWindow - from));
      std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(from), piece,
                  buf.begin() + static_cast<std::ptrdiff_t>(n));
      n += piece;
      at += piece;
    }
    return n;
  }

  void done_before(std::uint64_t offset, std::uint64_t next) override {
    {
      std::lock_guard lock(mutex_);
      start_ = std::max(start_, std::min(offset, end_));
      next_ = next;
    }
    changed_.notify_all();
  }

  // The next bytes in order; waits while the window is full.
  void push(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return finished_ || end_ - start_ < kWindow; });
      if (finished_) return;
      const auto from = static_cast<std::size_t>(end_ % kWindow);
      const auto piece = std::min({bytes.size(), static_cast<std::size_t>(kWindow - (end_ - start_)),
                                   kWindow - from});
      std::copy_n(bytes.begin(), piece, window_.begin() + static_cast<std::ptrdiff_t>(from));
      end_ += piece;
      bytes = bytes.subspan(piece);
      lock.unlock();
      changed_.notify_all();
    }
  }
  // No more bytes come.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // The reader is done: what is pushed from now on is let go.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::uint64_t size_;
  Elsewhere elsewhere_;
  std::vector<std::uint8_t> window_ = std::vector<std::uint8_t>(kWindow);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t start_ = 0, end_ = 0;  // the bytes in the window
  std::uint64_t next_ = 0;             // where the entries after the current one start
  bool closed_ = false, finished_ = false;
};

// B.zip read once: the bytes the ZIP reader takes ahead of the pass (its
// end records and central directory) are kept for the pass, which reads the
// rest front to back.
class ArchiveBytes {
 public:
  ArchiveBytes(fs::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  // A read ahead of the pass, kept for it.
  std::size_t ahead(std::uint64_t offset, std::span<std::uint8_t> buf) {
    {
      std::lock_guard lock(mutex_);
      if (offset < passed_) {
        // Behind the pass (an archive whose entries are not in order): read again.
        return fs::read_full_at(fd_.get(), buf, offset);
      }
      // Within what an earlier read ahead kept (the ZIP64 locator within
      // the end's bytes, the central directory up to the end).
      const std::uint64_t until = std::min<std::uint64_t>(offset + buf.size(), size_);
      for (const auto& [start, bytes] : kept_) {
        if (start <= offset && until <= start + bytes.size()) {
          const auto n = static_cast<std::size_t>(until - std::min(until, offset));
          std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset - start), n, buf.begin());
          return n;
        }
      }
    }
    const std::size_t n = fs::read_full_at(fd_.get(), buf, offset);
    std::lock_guard lock(mutex_);
    kept_.emplace_back(offset, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
    return n;
  }

  // The next bytes front to back, at `offset` (where the last call ended);
  // short only at the end of the file.
  std::size_t next(std::uint64_t offset, std::span<std::uint8_t> buf) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      const std::uint64_t at = offset + filled;
      std::size_t want = buf.size() - filled;
      bool from_kept = false;
      {
        std::lock_guard lock(mutex_);
        passed_ = at;
        for (const auto& [start, bytes] : kept_) {
          if (start <= at && at < start + bytes.size()) {
            const auto from = static_cast<std::size_t>(at - start);
            want = std::min(want, bytes.size() - from);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), want,
                        buf.begin() + static_cast<std::ptrdiff_t>(filled));
            from_kept = true;
            break;
          }
          if (start > at) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, start - at));
        }
      }
      if (!from_kept) {
        const std::size_t n = fs::read_full_at(fd_.get(), buf.subspan(filled, want), at);
        filled += n;
        if (n < want) break;
        continue;
      }
      filled += want;
    }
    std::lock_guard lock(mutex_);
    passed_ = offset + filled;
    return filled;
  }

 private:
  fs::Fd fd_;
  std::uint64_t size_;
  std::mutex mutex_;
  std::uint64_t passed_ = 0;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> kept_;
};

// One pass over B.bin, with the session key, and over B.zip beside it: the
// object's bytes hashed in order for check 2 as its chunks are opened, the
// plain archive compared with B.zip byte for byte as both stream past, and
// B.zip's entries (or, without it, the plain archive's) hashed from the same
// bytes on a thread of their own.
struct Pass {
  ObjectRead object;
  std::string error;  // the first chunk that does not open
  bool compared = false;
  std::optional<std::uint64_t> first_difference;  // a plain offset where B.zip differs
  ArchiveRead archive;                            // B.zip, when it is there
  std::optional<ArchiveRead> plain;               // the plain archive's entries, without B.zip
};

Pass run_pass(crypto::vault::PlainReader& reader, const std::string& object_path,
              const std::string& zip_path) {
  Pass pass;
  const std::uint64_t plain_size = reader.plain_size();
  std::optional<ArchiveBytes> zip;
  try {
    pass.archive.present = exists(zip_path);
    if (pass.archive.present) {
      fs::Fd fd = fs::open_regular(zip_path);
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) throw_last_os_error();
      pass.archive.size = static_cast<std::uint64_t>(st.st_size);
      zip.emplace(std::move(fd), pass.archive.size);
    }
  } catch (...) {
    // Its own check says why; nothing is compared.
    pass.archive.error = message(std::current_exception());
  }
  pass.compared = zip.has_value();

  // The entries are hashed from B.zip's bytes when it is there (the plain
  // archive is those bytes unless the comparison says otherwise), from the
  // plain bytes otherwise.
  StreamedArchive streamed(
      zip ? pass.archive.size : plain_size,
      zip ? StreamedArchive::Elsewhere([&](std::uint64_t offset, std::span<std::uint8_t> buf) {
        return zip->ahead(offset, buf);
      })
          : StreamedArchive::Elsewhere([&](std::uint64_t offset, std::span<std::uint8_t> buf) {
              return reader.read_at(offset, buf);
            }));
  const std::string name = zip ? zip_path : fs::lossy_utf8(object_path);
  // The container's MD5 (lane 0, fed by the thread that reads B.bin) and
  // the entries' (lane 1, fed by the thread that reads them) run side by
  // side in one thread's registers.
  crypto::Md5Pair md5;
  constexpr std::size_t kContainerLane = 0, kEntryLane = 1;
  const io::EntryMd5 entry_md5{
      [&](std::span<const std::uint8_t> bytes) { md5.update(kEntryLane, bytes); },
      [&] { return crypto::md5_hex(md5.finish(kEntryLane)); }};
  ArchiveRead entries;
  const bool hashing = zip || pass.archive.error.empty();
  std::thread hasher;
  if (hashing) {
    hasher = std::thread([&] {
      read_entries(entries, [&](const stats::RecordSink& each) {
        io::read_zip(streamed, name, each, entry_md5);
      });
      streamed.finish();
    });
  }

  std::vector<std::uint8_t> theirs(zip ? crypto::vault::kChunkSize : 0);
  std::string zip_error;
  std::uint64_t zip_at = 0;  // B.zip's bytes read front to back so far
  std::uint64_t hashed = 0;
  try {
    reader.stream(
        [&](std::uint64_t offset, std::span<const std::uint8_t> plain) {
          if (offset >= plain_size) return;
          plain = plain.first(static_cast<std::size_t>(std::min<std::uint64_t>(plain.size(), plain_size - offset)));
          if (!zip) {
            streamed.push(plain);
            return;
          }
          if (!zip_error.empty()) return;
          std::size_t n = 0;
          try {
            n = zip->next(zip_at, std::span(theirs).first(plain.size()));
          } catch (...) {
            zip_error = message(std::current_exception());
            return;
          }
          zip_at += n;
          streamed.push(std::span<const std::uint8_t>(theirs).first(n));
          if (pass.first_difference) return;
          if (n == plain.size() && std::memcmp(theirs.data(), plain.data(), n) == 0) return;
          const auto same = static_cast<std::size_t>(
              std::mismatch(theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(n), plain.begin())
                  .first -
              theirs.begin());
          pass.first_difference = offset + same;
        },
        [&](std::span<const std::uint8_t> bytes) { md5.update(kContainerLane, bytes); }, hashed);
  } catch (...) {
    pass.error = message(std::current_exception());
  }
  pass.object.plain_size = plain_size;
  pass.object.checksum = crypto::md5_hex(md5.finish(kContainerLane));
  try {
    pass.object.size = file_size(object_path);
    if (hashed != pass.object.size && pass.object.error.empty()) {
      pass.object.error = pass.error.empty() ? std::string("de lengte veranderde tijdens het lezen") : pass.error;
    }
  } catch (...) {
    pass.object.error = message(std::current_exception());
  }

  // The rest of B.zip, past the plain bytes or the chunk that did not open.
  if (zip && zip_error.empty()) {
    try {
      while (zip_at < pass.archive.size) {
        const std::size_t n = zip->next(zip_at, theirs);
        if (n == 0) break;
        zip_at += n;
        streamed.push(std::span<const std::uint8_t>(theirs).first(n));
      }
    } catch (...) {
      zip_error = message(std::current_exception());
    }
  }
  streamed.close();
  if (hasher.joinable()) hasher.join();
  sodium_memzero(theirs.data(), theirs.size());
  if (zip) {
    if (!zip_error.empty()) entries.error = zip_error;
    pass.archive.entries = std::move(entries.entries);
    pass.archive.error = entries.error;
    if (!pass.error.empty() || !zip_error.empty()) pass.compared = false;
  } else if (hashing) {
    if (pass.error.empty()) pass.plain = std::move(entries);
  }
  return pass;
}

void report_line(ui::Reporter& report, std::size_t number, const std::string& name) {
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

// Check `number` under `name`: its line, then what `find` finds (a Check
// with an outcome and details), settled and reported.
template <class Find>
void run_check(ui::Reporter& report, std::size_t number, Check& check, std::string name, Find&& find) {
  check.name = std::move(name);
  report_line(report, number, check.name);
  Check found = std::forward<Find>(find)();
  check.outcome = found.outcome;
  check.details = std::move(found.details);
  settle(check);
  report_outcome(report, check);
}

}  // namespace

std::size_t Verification::failed() const {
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
                            ui::Reporter& report, const crypto::key::AskPassphrase& ask) {
  Verification result;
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
    check_announcement_name(record->BASE_NAME);
    check_announcement_name(record->CERTIFICAAT);
    object_path = folders.input_file(record->BASE_NAME + ".bin");
    if (!exists(object_path)) {
      fail(announced, fmt::format("depotobject '{}' ontbreekt", fs::lossy_utf8(object_path)));
    }
  } catch (...) {
    record.reset();
    fail(announced, message(std::current_exception()));
  }
  settle(announced);
  report_outcome(report, announced);

  if (!record) {
    const std::string why = "het aanmeldbericht is niet leesbaar";
    const char* names[] = {"Depotobject", "Fingerprint", "Archief", "Inhoud van het depotobject"};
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

  // The session key, and the object opened with it: then one pass reads
  // B.bin and B.zip for checks 2, 4 and 5 together.
  std::string key_error;
  std::unique_ptr<crypto::vault::PlainReader> reader;
  if (key_path) {
    try {
      crypto::key::Pkey private_key = crypto::key::read_private_key(*key_path, ask);
      const crypto::SecretBytes session_key = record->decrypt_key(private_key.get());
      reader = std::make_unique<crypto::vault::PlainReader>(session_key.span(), object_path);
    } catch (...) {
      key_error = message(std::current_exception());
    }
  }

  // The files are read side by side from here on; each check's line waits
  // for its own work.
  std::future<Pass> pass_work;
  std::future<ObjectRead> object_work;
  std::future<ArchiveRead> archive_work;
  if (reader) {
    pass_work = std::async(std::launch::async, run_pass, std::ref(*reader), object_path, zip_path);
  } else {
    object_work = std::async(std::launch::async, read_object, object_path);
    archive_work = std::async(std::launch::async, read_archive, zip_path);
  }
  auto inventory_work = std::async(std::launch::async, check_inventory, csv_path, *record);
  std::optional<Pass> pass;
  const auto take_pass = [&] {
    if (!pass) pass = pass_work.get();
    return &*pass;
  };

  // 2. B.bin
  ObjectFindings object_found;
  run_check(report, 2, object, fmt::format("Depotobject '{}'", fs::lossy_utf8(object_path)),
            [&] {
              object_found = check_object(reader ? take_pass()->object : object_work.get(), *record);
              return std::move(object_found.check);
            });

  // 3. B.csv
  InventoryFindings inventory_found;
  run_check(report, 3, inventory, fmt::format("Fingerprint '{}'", fs::lossy_utf8(csv_path)), [&] {
    inventory_found = inventory_work.get();
    return std::move(inventory_found.check);
  });
  const auto& records = inventory_found.records;
  const std::string inventory_name = fs::lossy_utf8(fs::file_name(csv_path));

  // 4. B.zip
  ArchiveRead archive_found = reader ? std::move(take_pass()->archive) : archive_work.get();
  // Kept for the last check: when the decrypted archive is B.zip byte for
  // byte, its entries are these.
  std::optional<std::vector<std::string>> archive_differences;
  run_check(report, 4, archive, fmt::format("Archief '{}'", fs::lossy_utf8(zip_path)), [&] {
    Check found;
    if (!archive_found.present && archive_found.error.empty()) {
      found.details = {"geen archief naast het depotobject"};
    } else if (!archive_found.error.empty()) {
      fail(found, archive_found.error);
    } else {
      if (object_found.plain_size && archive_found.size != *object_found.plain_size) {
        fail(found, fmt::format("grootte {} bytes, de kop van het depotobject kondigt {} bytes aan",
                                archive_found.size, *object_found.plain_size));
      }
      if (records) {
        archive_differences = differences(*records, std::move(*archive_found.entries), inventory_name);
        for (auto& d : *archive_differences) fail(found, d);
      } else if (found.details.empty()) {
        found.details = {"de fingerprint is niet leesbaar"};
      }
    }
    return found;
  });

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
    Pass& found = *take_pass();
    if (!found.error.empty()) fail(opened, found.error);
    if (found.compared && found.error.empty()) {
      if (found.first_difference) {
        fail(opened, fmt::format("verschilt van '{}' vanaf byte {}", fs::lossy_utf8(zip_path),
                                 *found.first_difference));
      } else if (archive_found.size != reader->plain_size()) {
        fail(opened, fmt::format("verschilt van '{}': {} bytes tegen {}", fs::lossy_utf8(zip_path),
                                 reader->plain_size(), archive_found.size));
      }
    }
    const bool same_as_archive =
        found.compared && found.error.empty() && opened.details.empty() && archive_differences;
    if (same_as_archive) {
      // Byte for byte B.zip, whose entries were held against B.csv already.
      for (const auto& d : *archive_differences) fail(opened, d);
    } else if (found.error.empty()) {
      if (!records) {
        if (opened.details.empty()) opened.details = {"de fingerprint is niet leesbaar"};
      } else {
        // Without B.zip the pass hashed the plain archive's entries; when it
        // differs from B.zip they are read from the object once more.
        ArchiveRead plain;
        if (found.plain) {
          plain = std::move(*found.plain);
        } else {
          PlainSource source(*reader);
          read_entries(plain, [&](const stats::RecordSink& each) {
            io::read_zip(source, fs::lossy_utf8(object_path), each);
          });
        }
        if (!plain.error.empty()) {
          fail(opened, plain.error);
        } else {
          for (auto& d : differences(*records, std::move(*plain.entries), inventory_name)) fail(opened, d);
        }
      }
    }
  }
  reader.reset();
  settle(opened);
  report_outcome(report, opened);
  return result;
}

}  // namespace vorbix::deposit
