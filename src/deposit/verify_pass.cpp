#include "deposit/verify_pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <sodium.h>

#include "archive/plain_source.hpp"
#include "archive/zip_reader.hpp"
#include "crypto/checksum.hpp"
#include "deposit/consistency.hpp"
#include "ui/reporter.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/regular_file.hpp"

namespace vorbix::deposit::verify_detail {

namespace {

std::string message(const std::exception_ptr& error) { return error_text(error); }

std::uint64_t file_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw_last_os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

// An archive's entries as an inventory side.
template <class Read>
diff::Side archive_side(Read&& read) {
  ui::NullReporter quiet;
  diff::Side side;
  read([&](const inventory::RecordView& r) { side.add(r); });
  side.strip_common_prefix(quiet);
  return side;
}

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

}  // namespace

// The entries read beside the pass, where its findings put them: B.zip's
// when it was compared, the plain archive's when every chunk opened.
void settle_entries(Pass& pass, bool compared, std::future<ArchiveRead>& entries,
                    const std::string& zip_error) {
  pass.compared = compared;
  if (!entries.valid()) return;
  ArchiveRead read = entries.get();
  if (compared) {
    if (!zip_error.empty()) read.error = zip_error;
    pass.archive = std::move(read);
    if (!pass.error.empty() || !zip_error.empty()) pass.compared = false;
  } else if (pass.error.empty()) {
    pass.plain = std::move(read);
  }
}

bool exists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw_last_os_error();
}

ObjectRead read_object(const std::string& path) {
  ObjectRead read;
  try {
    // One descriptor for all three, on a regular file only.
    const util::Fd fd = crypto::open_for_checksum(path);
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
  read_entries(found, [&](const inventory::RecordSink& each) { archive::read_zip(path, each); });
  return found;
}

ArchiveRead read_plain_archive(const crypto::vault::PlainReader& reader, const std::string& name) {
  ArchiveRead plain;
  archive::PlainSource source(reader);
  read_entries(plain, [&](const inventory::RecordSink& each) { archive::read_zip_shared(source, name, each); });
  return plain;
}

namespace {

// The plain archive compared with B.zip as its chunks come, B.zip read
// front to back beside them.
class Comparison {
 public:
  Comparison(Pass& pass, util::Fd zip) : pass_(pass), zip_(std::move(zip)) {}
  ~Comparison() { sodium_memzero(theirs_.data(), theirs_.size()); }
  Comparison(const Comparison&) = delete;
  Comparison& operator=(const Comparison&) = delete;

  void next(std::uint64_t offset, std::span<const std::uint8_t> plain) {
    if (!error.empty() || pass_.first_difference) return;
    std::size_t n = 0;
    try {
      n = util::read_full_at(zip_.get(), std::span(theirs_).first(plain.size()), offset);
    } catch (...) {
      error = message(std::current_exception());
      return;
    }
    if (n == plain.size() && std::memcmp(theirs_.data(), plain.data(), n) == 0) return;
    const auto same = static_cast<std::size_t>(
        std::mismatch(theirs_.begin(), theirs_.begin() + static_cast<std::ptrdiff_t>(n), plain.begin()).first -
        theirs_.begin());
    pass_.first_difference = offset + same;
  }

  std::string error;  // why B.zip could not be read

 private:
  Pass& pass_;
  util::Fd zip_;
  std::vector<std::uint8_t> theirs_ = std::vector<std::uint8_t>(crypto::vault::kChunkSize);
};

// B.zip opened for the comparison, or none: missing, or its check says why
// it cannot be read.
util::Fd open_archive_file(const std::string& zip_path, Pass& pass) {
  try {
    if (exists(zip_path)) return util::open_regular(zip_path);
  } catch (...) {
    pass.archive.error = message(std::current_exception());
  }
  return util::Fd();
}

}  // namespace

Pass run_pass(crypto::vault::PlainReader& reader, const std::string& object_path,
              const std::string& zip_path) {
  Pass pass;
  const std::uint64_t plain_size = reader.plain_size();
  util::Fd zip = open_archive_file(zip_path, pass);
  const bool compared = static_cast<bool>(zip);
  // The entries are hashed beside the pass on threads of their own: B.zip's
  // from its file (the plain archive is those bytes unless the comparison
  // says otherwise), the plain archive's, without B.zip, from chunks opened
  // once more.
  std::future<ArchiveRead> entries;
  if (compared) {
    entries = std::async(std::launch::async, read_archive, zip_path);
  } else if (pass.archive.error.empty()) {
    entries = std::async(std::launch::async, read_plain_archive, std::cref(reader),
                         util::lossy_utf8(object_path));
  }
  std::optional<Comparison> comparison;
  if (compared) comparison.emplace(pass, std::move(zip));
  crypto::Md5 md5;
  std::uint64_t hashed = 0;
  try {
    reader.stream(
        [&](std::uint64_t offset, std::span<const std::uint8_t> plain) {
          if (!comparison || offset >= plain_size) return;
          comparison->next(offset, plain.first(static_cast<std::size_t>(
                                       std::min<std::uint64_t>(plain.size(), plain_size - offset))));
        },
        [&](std::span<const std::uint8_t> bytes) { md5.update(bytes.data(), bytes.size()); }, hashed);
  } catch (...) {
    pass.error = message(std::current_exception());
  }
  pass.object.plain_size = plain_size;
  pass.object.checksum = md5.hex_digest();
  try {
    pass.object.size = file_size(object_path);
    if (hashed != pass.object.size && pass.object.error.empty()) {
      pass.object.error = pass.error.empty() ? std::string("de lengte veranderde tijdens het lezen") : pass.error;
    }
  } catch (...) {
    pass.object.error = message(std::current_exception());
  }
  settle_entries(pass, compared, entries, comparison ? comparison->error : std::string());
  return pass;
}

}  // namespace vorbix::deposit::verify_detail
