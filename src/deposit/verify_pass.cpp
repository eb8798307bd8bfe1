#include "deposit/verify_pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <sodium.h>

#include "archive/byte_sources.hpp"
#include "archive/zip_reader.hpp"
#include "crypto/checksum.hpp"
#include "crypto/md5_lanes.hpp"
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
  read([&](const stats::RecordView& r) { side.add(r); });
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

ArchiveRead read_plain_archive(crypto::vault::PlainReader& reader, const std::string& name) {
  ArchiveRead plain;
  io::PlainSource source(reader);
  read_entries(plain, [&](const stats::RecordSink& each) { io::read_zip(source, name, each); });
  return plain;
}

Pass run_pass(crypto::vault::PlainReader& reader, const std::string& object_path,
              const std::string& zip_path) {
  Pass pass;
  const std::uint64_t plain_size = reader.plain_size();
  std::optional<io::ArchiveBytes> zip;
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
  io::StreamedArchive streamed(
      zip ? pass.archive.size : plain_size,
      zip ? io::StreamedArchive::Elsewhere([&](std::uint64_t offset, std::span<std::uint8_t> buf) {
        return zip->ahead(offset, buf);
      })
          : io::StreamedArchive::Elsewhere([&](std::uint64_t offset, std::span<std::uint8_t> buf) {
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

}  // namespace vorbix::deposit::verify_detail
