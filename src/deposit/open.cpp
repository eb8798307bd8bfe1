#include "deposit/open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/checksum.hpp"
#include "deposit/plans.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"
#include "crypto/vault.hpp"
#include "crypto/wrap.hpp"
#include "ui/plan.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "util/fs.hpp"

namespace vorbix::deposit {

namespace {

// The final component of a path that is a name: "." components are skipped
// and a trailing "/" ignored; a path ending in ".." or without any name has
// none.
std::optional<std::string_view> final_name(std::string_view path) {
  std::optional<std::string_view> last;
  vorbix::util::Reader reader(path);
  while (auto c = reader.next()) {
    const auto kind = c->kind;
    if (kind == vorbix::util::Kind::Name || kind == vorbix::util::Kind::Parent) last = c->text;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The final name without its last extension: deposit.bin gives deposit,
// a.b.bin gives a.b, and a name whose only dot leads it (.bin) stays whole.
std::optional<std::string> stem(std::string_view path) {
  auto name = final_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(*name);
  return std::string(name->substr(0, dot));
}

}  // namespace

crypto::SecretBytes unwrap_session_key(const std::string& key_file, std::string_view object_key,
                                       const crypto::key::AskPassphrase& ask) {
  const crypto::key::Pkey private_key = crypto::key::read_private_key(key_file, ask);
  const std::vector<std::uint8_t> wrapped = crypto::hex::decode(object_key);
  return crypto::SecretBytes(crypto::encrypt::decrypt_data(private_key.get(), wrapped));
}

std::string object_base_name(std::string_view filename) {
  const auto base = stem(filename);
  if (!base || !util::is_valid_utf8(*base)) throw Error("unable to derive base name from file name");
  return *base;
}

std::string decrypt_deposit(const std::string& filename, std::string_view session_key,
                            const Folders& folders, ui::Reporter& report) {
  // A file name without a stem is refused before the key is looked at.
  object_base_name(filename);
  crypto::SecretBytes key;
  try {
    key = crypto::SecretBytes(crypto::hex::decode(session_key));
  } catch (const Error&) {
    throw Error("Onbruikbare sessie-sleutel (heeft u onbedoeld een key-bestand gebruikt?)");
  }
  return decrypt_deposit(filename, key, folders, report);
}

namespace {

// decrypt_deposit for the object `filename`, read from `object` when it is
// open already (at its start), from its path otherwise.
std::string decrypt_object(const std::string& filename, const crypto::SecretBytes& session_key,
                           const Folders& folders, ui::Reporter& report, util::Fd object) {
  const std::string output = folders.output_file(object_base_name(filename) + ".zip");
  const std::string input = folders.input_file(filename);
  struct stat st{};
  if ((object ? ::fstat(object.get(), &st) : ::stat(input.c_str(), &st)) != 0) throw_last_os_error();
  const auto megabytes = static_cast<std::uint64_t>(st.st_size) / crypto::vault::kChunkSize;

  // Another user's entry under the archive's name that this run cannot
  // replace fails before a byte of plain text is made.
  util::check_output(output);
  report.step(fmt::format("Ontsleutel depotobject '{}' ({} MB) met sessiesleutel naar '{}'",
                          util::lossy_utf8(input), megabytes, util::lossy_utf8(output)));
  if (object) {
    crypto::vault::decrypt(session_key.span(), std::move(object), output, report);
  } else {
    crypto::vault::decrypt(session_key.span(), input, output, report);
  }
  return output;
}

// The outcome of the checksum on the line that names it: " komt overeen met
// de verwachte waarde", or the line's end and the error.
void check_checksum(const std::string& checksum, const announcement::Announcement& record,
                    const std::string& object_path, ui::Reporter& report) {
  if (checksum != record.CHECKSUM) {
    report.text(" komt niet overeen met de verwachte waarde\n");
    throw Error(fmt::format("Checksum van het depot-object '{}' komt niet overeen met de verwachte waarde",
                            util::lossy_utf8(object_path)));
  }
  report.text(" komt overeen met de verwachte waarde\n");
}

// What the decryption beside the checksum needs, found before the checksum
// is taken: the archive's path, checked, and the session key, from a key
// that asks for no passphrase. None when any of it fails or the key is
// encrypted: the checksum is then taken first and the rest follows, as
// always, with its errors and its question in their place.
struct Ahead {
  std::string output;
  crypto::SecretBytes session_key;
};

struct AsksPassphrase {};

std::optional<Ahead> find_ahead(const announcement::Announcement& record, const std::string& object_name,
                                const std::string& key_path, const Folders& folders) {
  try {
    Ahead ahead{folders.output_file(object_base_name(object_name) + ".zip"), {}};
    util::check_output(ahead.output);
    crypto::key::Pkey private_key = crypto::key::read_private_key(
        key_path, [](const std::string&) -> crypto::SecretBytes { throw AsksPassphrase{}; });
    ahead.session_key = record.decrypt_key(private_key.get());
    return ahead;
  } catch (...) {
    return std::nullopt;
  }
}

// The object decrypted while its checksum is taken, in one read of it. The
// lines come as when one follows the other (the decryption's are held until
// the checksum's outcome is told), and the archive is put in place only once
// the checksum matches.
void open_checked(const announcement::Announcement& record, int object, const std::string& object_path,
                  const std::string& key_path, const Ahead& ahead, ui::Reporter& report) {
  struct stat st{};
  if (::fstat(object, &st) != 0) throw_last_os_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ui::Task checking = report.task(std::string(ui::steps::kChecksum), "", true, 0, size);
  crypto::Md5 md5;
  ui::BufferReporter held;
  held.attach(report.status());
  crypto::vault::decrypt_checked(
      ahead.session_key.span(), object, ahead.output, held,
      [&](std::span<const std::uint8_t> bytes) {
        md5.update(bytes.data(), bytes.size());
        checking.add(0, bytes.size());
      },
      [&] {
        checking.end();
        check_checksum(md5.hex_digest(), record, object_path, report);
        report.step(fmt::format("Ontsleutel session key met privé sleutel notaris: {}",
                                util::lossy_utf8(key_path)));
        report.step(fmt::format("Ontsleutel depotobject '{}' ({} MB) met sessiesleutel naar '{}'",
                                util::lossy_utf8(object_path), size / crypto::vault::kChunkSize,
                                util::lossy_utf8(ahead.output)));
        held.replay(report);
      });
}

}  // namespace

std::string decrypt_deposit(const std::string& filename, const crypto::SecretBytes& session_key,
                            const Folders& folders, ui::Reporter& report) {
  return decrypt_object(filename, session_key, folders, report, util::Fd());
}

bool is_unsafe_name(const std::string& value) {
  // A NUL byte would end the path where the system reads it, naming another
  // file than the one the announcement shows (a JSON string may hold one).
  bool unsafe = value.find('\0') != std::string::npos;
  vorbix::util::Reader reader(value);
  while (!unsafe) {
    const auto c = reader.next();
    if (!c) break;
    unsafe = c->kind == vorbix::util::Kind::Root || c->kind == vorbix::util::Kind::Parent;
  }
  return unsafe;
}

std::string shown_name(const std::string& value) {
  std::string shown;
  for (char c : value) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return shown;
}

void check_announcement_name(const std::string& value) {
  if (is_unsafe_name(value)) {
    throw Error(fmt::format("Onveilige bestandsnaam in aanmeldbericht: {}", shown_name(value)));
  }
}

announcement::Announcement open_deposit(const std::string& announcement_file,
                          const std::optional<std::string>& key_file, const Folders& folders,
                          ui::Reporter& report, const crypto::key::AskPassphrase& ask) {
  const std::string announcement_path = folders.input_file(announcement_file);
  report.step(fmt::format("Ontsleutel depotobject uit aanmeldbericht {}",
                          util::lossy_utf8(announcement_path)));
  const announcement::Announcement record = announcement::Announcement::read(announcement_path);

  // The announcement comes from another party: its names must stay inside
  // the input folder.
  check_announcement_name(record.BASE_NAME);
  check_announcement_name(record.CERTIFICAAT);

  const std::string object_name = record.BASE_NAME + ".bin";
  const std::string object_path = folders.input_file(object_name);
  // The checksum and the opening, for the time left of both.
  const ui::JobPlan plan = report.plan(open_plan(object_path));
  // The check's name is shown before the checksum is taken (a big object
  // takes a while), its outcome on the same line.
  report.text(fmt::format("Checksum van het depot-object '{}'", util::lossy_utf8(object_path)));
  report.flush();
  // One descriptor for the checksum and the decryption: what is decrypted is
  // what was checked, and a pipe or a device in its place fails at once.
  util::Fd object = crypto::open_for_checksum(object_path);
  const std::string key_name = key_file ? *key_file : "private-" + record.CERTIFICAAT + ".key";
  const std::string key_path = folders.input_file(key_name);
  if (const std::optional<Ahead> ahead = find_ahead(record, object_name, key_path, folders)) {
    open_checked(record, object.get(), object_path, key_path, *ahead, report);
    return record;
  }
  check_checksum(crypto::calculate_fd_checksum(object.get(), report), record, object_path, report);

  // The archive's name is checked before the session key is unwrapped (a
  // name without a usable stem fails later, where it always has).
  if (const auto base = stem(object_name); base && util::is_valid_utf8(*base)) {
    util::check_output(folders.output_file(*base + ".zip"));
  }
  crypto::key::Pkey private_key = crypto::key::read_private_key(key_path, ask);
  report.step(fmt::format("Ontsleutel session key met privé sleutel notaris: {}",
                          util::lossy_utf8(key_path)));
  crypto::SecretBytes session_key = record.decrypt_key(private_key.get());
  private_key.reset();

  if (::lseek(object.get(), 0, SEEK_SET) != 0) throw_last_os_error();
  decrypt_object(object_name, session_key, folders, report, std::move(object));
  return record;
}

}  // namespace vorbix::deposit
