#include "deposit/make.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/zip_writer.hpp"
#include "crypto/checksum.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"
#include "crypto/vault.hpp"
#include "crypto/wrap.hpp"
#include "deposit/plans.hpp"
#include "inventory/csv.hpp"
#include "inventory/walk.hpp"
#include "ui/banner.hpp"
#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "util/fs.hpp"

namespace vorbix::deposit {

namespace {

std::string shown(const std::string& path) { return fs::lossy_utf8(path); }

// Whether a walk entered the output folder (or a link to it).
bool walked_output_folder(const stats::DeferredWalk& walk, const std::string& output_folder) {
  struct stat out{};
  if (::stat(output_folder.empty() ? "." : output_folder.c_str(), &out) != 0) return true;
  for (const auto& [dev, ino] : walk.folders) {
    if (dev == static_cast<std::uint64_t>(out.st_dev) && ino == static_cast<std::uint64_t>(out.st_ino)) {
      return true;
    }
  }
  return false;
}

using FileId = std::pair<std::uint64_t, std::uint64_t>;

std::optional<FileId> id_of(const std::string& path, dir::Resolver& at) {
  struct stat st{};
  if (at.stat(path, st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> id_of(const std::string& path) {
  dir::Resolver at;
  return id_of(path, at);
}

// Whether the walk took or skipped one of the outputs: a file it took that is
// (or was, before this run replaced it) one of them and whose path still
// leads to one, or a path it skipped (a link to an output not yet written)
// that now leads to one. A file that was deleted while the walk ran can leave
// its inode number to an output written after it; its path then leads
// nowhere, and the walk's own result (or error) about it stands.
bool walked_an_output(const stats::WalkWatch& walk, const std::vector<FileId>& outputs) {
  auto is_output = [&](const FileId& id) {
    return std::find(outputs.begin(), outputs.end(), id) != outputs.end();
  };
  dir::Resolver at;  // the walk's paths may be longer than the system takes whole
  for (const auto& file : walk.files) {
    if (!is_output(file.id)) continue;
    if (auto id = id_of(file.path, at); id && is_output(*id)) return true;
  }
  for (const auto& path : walk.skipped) {
    if (auto id = id_of(path, at); id && is_output(*id)) return true;
  }
  return false;
}

// One make at a time writes into an output folder: the folder is locked
// for the whole run, and a second make fails at once instead of mixing its
// files with the first one's.
class OutputLock {
 public:
  explicit OutputLock(const std::string& folder) {
    const std::string path = folder.empty() ? "." : folder;
    fd_ = fs::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) throw_last_os_error();
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) throw_last_os_error();
      throw Error(fmt::format(
          "Er loopt al een make met uitvoer in de map '{}'; wacht tot die klaar is en probeer "
          "het opnieuw",
          shown(path)));
    }
  }

 private:
  fs::Fd fd_;
};

// Whether `path` names nothing yet or a regular file: anything else (a
// device, a named pipe) is not opened before its turn.
bool is_absent_or_regular(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// Whether the output folder's file system has room for the archive and its
// container at once. Where it has not, the container is left to its own
// step, so that a full disk stops the run where it would without the
// sealing beside the zipping: at the container, with the archive whole.
bool room_for_both(const std::string& folder, std::uint64_t archive_size) {
  struct statvfs vfs{};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &vfs) != 0) return false;
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const std::uint64_t container =
      crypto::vault::kHeaderSize + archive_size +
      (archive_size / crypto::vault::kChunkSize + 1) * (crypto::vault::kSealedChunkSize - crypto::vault::kChunkSize);
  // A margin for the file systems' own blocks.
  return free > archive_size + container + (std::uint64_t{16} << 20);
}

// Hands the archive's bytes to the sealer as they become final. A sealer
// that cannot take the archive (no descriptor left) is passed by: the
// container is then sealed after zipping.
class SealerFeed final : public io::ArchiveWatcher {
 public:
  explicit SealerFeed(crypto::vault::SealAsWritten* sealer) : sealer_(sealer) {}
  void started(int fd) override {
    try {
      sealer_->begin(fd);
      fed_ = true;
    } catch (const std::exception&) {
      fed_ = false;
    }
  }
  void settled(std::uint64_t bytes) override {
    if (fed_) sealer_->settled(bytes);
  }
  bool fed() const noexcept { return fed_; }

 private:
  crypto::vault::SealAsWritten* sealer_;
  bool fed_ = false;
};

}  // namespace

std::string derive_base_name(const std::string& src_folder) {
  // Trailing separators and "." components do not name anything.
  const auto last = vorbix::path::last_component(src_folder);
  if (!last || last->kind != vorbix::path::Kind::Name || !fs::is_valid_utf8(last->text)) {
    throw Error("unable to derive base name from src folder");
  }
  return std::string(last->text);
}

Announcement make_deposit(const MakeRequest& request, const std::string& url,
                          const Folders& folders, ui::Reporter& report) {
  report.step(fmt::format("Getting depot data from server: {}", url));
  const api::MakeResponse response = api::get_notaris_key(url);
  return make_deposit(request, response, folders, report);
}

Announcement make_deposit(const MakeRequest& request, const api::MakeResponse& response,
                          const Folders& folders, ui::Reporter& report) {
  const std::string& src_folder = request.src_folder;
  const std::string base = request.base_name ? *request.base_name : derive_base_name(src_folder);
  Announcement a =
      Announcement::create(base, announcement::local_time_now(), std::string(ui::kVersion));
  io::check_entry_names(src_folder);
  const OutputLock lock(folders.output);

  const std::string zip_path = folders.output_file(base + ".zip");
  const std::string bin_path = folders.output_file(base + ".bin");
  const std::string csv_path = folders.output_file(base + ".csv");
  const std::string json_path = folders.output_file(base + ".json");
  // Another user's entry under one of the names, which this run could not
  // replace, fails before the archive (the plain text) or a key is made.
  for (const auto* path : {&zip_path, &bin_path, &csv_path, &json_path}) fs::check_output(*path);
  // The outputs as they were before this run, to recognise them in the walk.
  std::vector<FileId> outputs;
  for (const auto* path : {&zip_path, &bin_path}) {
    if (auto id = id_of(*path)) outputs.push_back(*id);
  }

  // B.zip: the archive of the source folder.
  // The inventory of the source folder is made beside the archive and its
  // encryption, each on its own core; its skip lines and its error are given
  // at the inventory's own step, exactly as a walk made there would give them.
  // A step that fails calls the walk off rather than waiting for it.
  ui::BufferReporter walk_lines;
  walk_lines.attach(report.status());
  stats::DeferredWalk deferred;
  stats::WalkWatch watch;
  auto inventory = std::async(std::launch::async, [&] {
    return stats::_get_file_list(src_folder, walk_lines, deferred, watch);
  });
  struct CallOff {
    stats::WalkWatch& walk;
    std::future<std::vector<stats::Stats>>& result;
    ~CallOff() {
      if (result.valid()) walk.stop = true;
    }
  } call_off{watch, inventory};

  // B.bin is sealed while B.zip is written, from the archive's bytes as they
  // become final, when the archive's size can be told beforehand (the
  // container's header holds it). An archive that comes out at another size,
  // or a container that cannot be written unseen, is sealed after zipping
  // from the finished archive instead; both give the same container.
  // The walk that tells the size also gives the zipping its totals.
  report.step(fmt::format("Zipping files in '{}'", shown(zip_path)));
  crypto::Md5 streamed_md5;
  std::optional<crypto::vault::SealAsWritten> sealer;
  io::ArchiveContents contents;
  const std::optional<std::uint64_t> predicted =
      io::predict_archive_size(src_folder, report, contents);
  if (predicted && is_absent_or_regular(bin_path) &&
      room_for_both(folders.output, *predicted)) {
    try {
      sealer.emplace(bin_path, *predicted, &streamed_md5);
      if (!sealer->unseen()) sealer.reset();
      if (sealer) sealer->show_progress(report);
    } catch (const std::exception&) {
      // The container is written in its own step, which meets the error.
      sealer.reset();
    }
  }
  // The long steps from here on, for the time left of them all.
  const ui::JobPlan plan = report.plan(make_plan(contents, predicted, sealer.has_value()));
  SealerFeed feed(sealer ? &*sealer : nullptr);
  io::zip_dir(src_folder, zip_path, report, sealer ? &feed : nullptr, &contents);

  struct stat st{};
  if (::stat(zip_path.c_str(), &st) != 0) throw_last_os_error();
  const double megabytes = static_cast<double>(st.st_size) / 1048576.0;

  report.step(fmt::format("Encrypting files in '{}' ({:.2f} MB)", shown(bin_path), megabytes));
  {
    // The container's checksum is taken from the bytes as they are written.
    crypto::Md5 container_md5;
    crypto::Md5* md5 = &container_md5;
    crypto::SecretBytes session_key;
    if (sealer && feed.fed() && static_cast<std::uint64_t>(st.st_size) == *predicted) {
      session_key = sealer->finish(report);
      md5 = &streamed_md5;
    } else {
      sealer.reset();
      session_key = crypto::vault::encrypt(zip_path, bin_path, report, md5);
    }

    report.step(fmt::format("Calculating checksum for '{}'", shown(bin_path)));
    a.CHECKSUM = md5->hex_digest();

    const crypto::key::Pkey notary_key = crypto::key::public_key_from_pem(response.KEY);
    a.KEY = crypto::hex::encode(crypto::encrypt::encrypt_data(notary_key.get(), session_key.span()));
  }
  a.DEPOT = response.DEPOT;
  a.CERTIFICAAT = response.CERTIFICAAT;

  report.step(fmt::format("Collecting file list '{}'", shown(csv_path)));
  std::vector<stats::Stats> records;
  std::exception_ptr walk_error;
  try {
    records = inventory.get();
  } catch (...) {
    walk_error = std::current_exception();
  }
  for (const auto* path : {&zip_path, &bin_path}) {
    if (auto id = id_of(*path)) outputs.push_back(*id);
  }
  if (walked_output_folder(deferred, folders.output) || walked_an_output(watch, outputs)) {
    // The walk went through the folder the files above were written to, or
    // took one of them through a link, and may have seen them before they
    // were complete: walk again now that they are.
    records = stats::_get_file_list(src_folder, report);
  } else {
    walk_lines.replay(report);
    if (walk_error) std::rethrow_exception(walk_error);
  }
  if (records.empty()) throw Error("No files in source folder");
  io::write_file_list(csv_path, records);
  a.FILE_COUNT = records.size() - 1;
  a.FINGERPRINT = crypto::calculate_file_checksum(csv_path);

  // B.json: the announcement, last.
  report.step(fmt::format("Writing announcement '{}'", shown(json_path)));
  a.write(json_path);
  return a;
}

}  // namespace vorbix::deposit
