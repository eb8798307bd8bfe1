#include "deposit/make.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cerrno>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/zip_writer.hpp"
#include "crypto/checksum.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"
#include "crypto/vault.hpp"
#include "crypto/wrap.hpp"
#include "deposit/deposit_data.hpp"
#include "deposit/output_lock.hpp"
#include "deposit/plans.hpp"
#include "inventory/csv.hpp"
#include "inventory/tree.hpp"
#include "inventory/walk.hpp"
#include "ui/banner.hpp"
#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "util/regular_file.hpp"
#include "util/fs.hpp"

namespace vorbix::deposit {

namespace {

std::string shown(const std::string& path) { return util::lossy_utf8(path); }

std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.2f} MB", static_cast<double>(bytes) / 1048576.0);
}

// The archive and its container are written side by side: the output
// folder's file system must hold both, or nothing is written.
void check_free_space(const std::string& folder, std::uint64_t archive_bound) {
  const std::string path = folder.empty() ? "." : folder;
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return;  // the writing meets what is wrong
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const std::uint64_t container = crypto::vault::container_size(archive_bound);
  const std::uint64_t need = archive_bound + container;
  if (free < need) {
    throw Error(fmt::format(
        "Te weinig vrije ruimte in '{}': het archief en het depotobject hebben samen {} nodig, "
        "er is {} vrij",
        shown(path), megabytes(need), megabytes(free)));
  }
}

// Hands the archive's bytes to the sealer as they become final, and keeps
// what became of each file for the inventory: the records hold the very
// bytes the entries hold. A sealer that cannot take the archive (no
// descriptor left) is passed by: the container is then sealed after zipping.
class ArchiveFeed final : public archive::ArchiveWatcher {
 public:
  ArchiveFeed(crypto::vault::SealAsWritten* sealer, std::size_t files)
      : sealer_(sealer), outcomes_(files) {}
  void started(int fd) override {
    if (!sealer_) return;
    try {
      sealer_->begin(fd);
      fed_ = true;
    } catch (const std::exception&) {
      fed_ = false;
    }
  }
  // The sealer takes whole chunks: it is told when another one is final
  // (it learns of the rest when it is finished), not after every entry.
  void settled(std::uint64_t bytes) override {
    if (fed_ && bytes / crypto::vault::kChunkSize != told_ / crypto::vault::kChunkSize) {
      sealer_->settled(bytes);
      told_ = bytes;
    }
  }
  void hashed(std::size_t k, std::uint64_t size, std::string md5) override {
    outcomes_[k].size = size;
    outcomes_[k].hash = std::move(md5);
  }
  void skipped(std::size_t k, std::string line) override { outcomes_[k].skip = std::move(line); }
  bool fed() const noexcept { return fed_; }
  std::vector<inventory::FileOutcome> take() { return std::move(outcomes_); }

 private:
  crypto::vault::SealAsWritten* sealer_;
  std::vector<inventory::FileOutcome> outcomes_;
  bool fed_ = false;
  std::uint64_t told_ = 0;  // the settled bytes the sealer was last told
};

}  // namespace

std::string derive_base_name(const std::string& src_folder) {
  // Trailing separators and "." components do not name anything.
  const auto last = vorbix::util::last_component(src_folder);
  if (!last || last->kind != vorbix::util::Kind::Name || !util::is_valid_utf8(last->text)) {
    throw Error("unable to derive base name from src folder");
  }
  return std::string(last->text);
}

void check_source_folder(const std::string& src_folder) {
  struct stat st{};
  if (::stat(src_folder.c_str(), &st) != 0) {
    const int err = errno;
    throw Error(fmt::format("De bronmap '{}' is niet te lezen", shown(src_folder)),
                {std::error_code(err, std::generic_category()).message()});
  }
  if (!S_ISDIR(st.st_mode)) {
    throw Error(fmt::format("De bron '{}' is geen map", shown(src_folder)));
  }
  // Listed once now, so that a folder that cannot be read costs no request.
  try {
    (void)util::read_folder(src_folder);
  } catch (const std::system_error& e) {
    throw Error(fmt::format("De bronmap '{}' is niet te lezen", shown(src_folder)),
                {e.code().message()});
  }
}

announcement::Announcement make_deposit(const MakeRequest& request, const std::string& url,
                          const Folders& folders, ui::Reporter& report) {
  // What would fail the deposit before the service's answer is needed
  // fails before it is asked.
  if (!request.base_name) (void)derive_base_name(request.src_folder);
  check_source_folder(request.src_folder);
  report.step(fmt::format("Getting depot data from server: {}", url));
  const api::MakeResponse response = api::get_notaris_key(url);
  return make_deposit(request, response, folders, report);
}

namespace {

// B.zip, B.bin, B.csv and B.json in the output folder. Another user's entry
// under one of the names, which this run could not replace, fails before
// the archive (the plain text) or a key is made.
struct OutputPaths {
  std::string zip, bin, csv, json;
};

OutputPaths output_paths(const Folders& folders, const std::string& base) {
  OutputPaths out{folders.output_file(base + ".zip"), folders.output_file(base + ".bin"),
                  folders.output_file(base + ".csv"), folders.output_file(base + ".json")};
  for (const auto* path : {&out.zip, &out.bin, &out.csv, &out.json}) util::check_output(*path);
  return out;
}

// B.bin sealed while B.zip is written, from the archive's bytes as they
// become final, when the archive's size can be told beforehand (the
// container's header holds it) and the container can be written unseen;
// `sealer` stays empty otherwise, and the container is sealed after zipping.
void seal_beside(std::optional<crypto::vault::SealAsWritten>& sealer, const std::string& bin_path,
                 const archive::ArchiveLayout& layout, crypto::Md5* md5, ui::Reporter& report) {
  if (!layout.size || !util::absent_or_regular(bin_path)) return;
  try {
    sealer.emplace(bin_path, *layout.size, md5);
    if (!sealer->unseen()) sealer.reset();
    if (sealer) sealer->show_progress(report);
  } catch (const std::exception&) {
    // The container is written in its own step, which meets the error.
    sealer.reset();
  }
}

// B.bin, whole: the sealing beside the archive finished where it could be
// used (the archive came out at the size told), or the finished archive
// sealed now; both give the same container. Sets the announcement's
// checksum and wrapped key.
void finish_container(const std::string& zip_path, const std::string& bin_path,
                      std::optional<crypto::vault::SealAsWritten>& sealer, bool fed,
                      std::uint64_t expected_size, crypto::Md5& streamed_md5,
                      const api::MakeResponse& response, announcement::Announcement& a, ui::Reporter& report) {
  struct stat st{};
  if (::stat(zip_path.c_str(), &st) != 0) throw_last_os_error();
  const auto zip_size = static_cast<std::uint64_t>(st.st_size);
  report.step(fmt::format("Encrypting files in '{}' ({:.2f} MB)", shown(bin_path),
                          static_cast<double>(zip_size) / 1048576.0));
  // The container's checksum is taken from the bytes as they are written.
  crypto::Md5 container_md5;
  crypto::Md5* md5 = &container_md5;
  crypto::SecretBytes session_key;
  if (sealer && fed && zip_size == expected_size) {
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

}  // namespace

announcement::Announcement make_deposit(const MakeRequest& request, const api::MakeResponse& response,
                          const Folders& folders, ui::Reporter& report) {
  check_deposit_data(response);
  const std::string& src_folder = request.src_folder;
  const std::string base = request.base_name ? *request.base_name : derive_base_name(src_folder);
  announcement::Announcement a =
      announcement::Announcement::create(base, announcement::local_time_now(), std::string(ui::kVersion));
  archive::check_entry_names(src_folder);
  const OutputLock lock(folders.output);
  const OutputPaths paths = output_paths(folders, base);

  // One walk lists what the archive and the inventory both hold, before
  // anything is written: a tree that cannot be walked whole, a name the
  // archive cannot hold, a deposit without files or one the output folder
  // has no room for end the run here.
  // The counting's status line stays until the plan of the steps after it
  // takes its place, so that the line is never gone in between.
  std::optional<ui::Task> counting(report.task(std::string(ui::steps::kCounting), "bestanden"));
  const inventory::Tree tree = inventory::list_tree(
      AT_FDCWD, src_folder, archive::archive_tree_options(src_folder, request.exclude), &*counting);
  if (tree.error) std::rethrow_exception(tree.error);
  if (tree.files.empty()) throw Error("No files in source folder");
  const archive::ArchiveLayout layout = archive::archive_layout(tree, request.entries);
  check_free_space(folders.output, layout.bound);

  // B.zip: the archive of the listed files, with B.bin sealed beside it
  // where it can be. The inventory is taken from each file's bytes as its
  // entry holds them; its skip lines are given at the inventory's own step.
  // Deflated entries, whose container's size is known only once they are
  // written, are sealed after zipping.
  report.step(fmt::format("Zipping files in '{}'", shown(paths.zip)));
  crypto::Md5 streamed_md5;
  std::optional<crypto::vault::SealAsWritten> sealer;
  seal_beside(sealer, paths.bin, layout, &streamed_md5, report);
  // The long steps from here on, for the time left of them all.
  const ui::JobPlan plan =
      report.plan(make_plan(tree.files.size(), tree.bytes, layout.expected, sealer.has_value(),
                            request.entries));
  counting.reset();
  ArchiveFeed feed(sealer ? &*sealer : nullptr, tree.files.size());
  archive::zip_tree(tree, paths.zip, report, &feed, request.entries);
  finish_container(paths.zip, paths.bin, sealer, feed.fed(), layout.size.value_or(0),
                   streamed_md5, response, a, report);
  a.DEPOT = response.DEPOT;
  a.CERTIFICAAT = response.CERTIFICAAT;

  report.step(fmt::format("Collecting file list '{}'", shown(paths.csv)));
  const std::vector<inventory::Stats> records = inventory::tree_records(tree, feed.take(), report, false);
  if (records.empty()) throw Error("No files in source folder");
  inventory::write_file_list(paths.csv, records);
  a.FILE_COUNT = records.size() - 1;
  a.FINGERPRINT = crypto::calculate_file_checksum(paths.csv);

  // B.json: the announcement, last.
  report.step(fmt::format("Writing announcement '{}'", shown(paths.json)));
  a.write(paths.json);
  return a;
}

}  // namespace vorbix::deposit
