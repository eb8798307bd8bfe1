// The deposit archive's names, times and end records.
#include "archive/zip_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "archive/little_endian.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"

namespace vorbix::archive {

namespace zip_detail {

namespace {

// The components of a path as a path library sees them: a leading "/" is the
// root, repeated separators and "." components are dropped except for a "."
// at the very start of a relative path.
std::vector<vorbix::util::Component> components(std::string_view text) {
  return vorbix::util::components(text);
}

// Drops trailing separators and trailing "." components, but never the
// first character.
std::string_view trim_end(std::string_view s) {
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() > 1 && s.ends_with("/.")) {
      s.remove_suffix(2);
    } else {
      return s;
    }
  }
}

}  // namespace

std::string relative_name(std::string_view root, std::string_view walked) {
  const auto root_parts = components(root);
  // The parent of the root has every component of it but the last; a root
  // that is "/" (or empty) has no parent, and nothing is removed.
  std::size_t strip = 0;
  if (!root_parts.empty() && root_parts.back().kind != util::Kind::Root) strip = root_parts.size() - 1;
  if (strip == 0) return std::string(trim_end(walked));
  const auto parts = components(walked);
  if (parts.size() <= strip) return {};
  return std::string(trim_end(walked.substr(parts[strip].begin)));
}

std::string non_utf8_message(std::string_view relative) {
  return vorbix::util::non_utf8_message(relative);
}

std::uint32_t dos_date_time(std::time_t utc) {
  std::tm tm{};
  if (!gmtime_r(&utc, &tm) || tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2107) {
    return (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  }
  const std::uint32_t date = (static_cast<std::uint32_t>(tm.tm_year + 1900 - 1980) << 9) |
                             (static_cast<std::uint32_t>(tm.tm_mon + 1) << 5) |
                             static_cast<std::uint32_t>(tm.tm_mday);
  const std::uint32_t time = (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
                             (static_cast<std::uint32_t>(tm.tm_min) << 5) |
                             static_cast<std::uint32_t>(tm.tm_sec / 2);
  return (date << 16) | time;
}

namespace {

void pread_all(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t offset) {
  if (util::read_full_at(fd, std::span(buf, n), offset) != n) {
    throw Error("Unexpected end of the ZIP archive");
  }
}

void pwrite_all(int fd, const std::uint8_t* buf, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t r = ::pwrite(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_last_os_error();
    buf += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
}

constexpr std::uint8_t kUnix = 3;

}  // namespace

namespace {


std::uint64_t file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw_last_os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

// Where the central directory lies, as the end records say. Our archives
// carry no comment, so the end record is the last 22 bytes.
struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool zip64 = false;  // the ZIP64 end record and locator are there
};

Directory find_directory(int fd, std::uint64_t size) {
  if (size < kEndRecord) throw Error("Not a ZIP archive");
  std::uint8_t end[kEndRecord];
  pread_all(fd, end, kEndRecord, size - kEndRecord);
  if (get32(end) != kEndSig) throw Error("Not a ZIP archive");
  Directory dir;
  dir.size = get32(end + 12);
  dir.offset = get32(end + 16);
  if (dir.offset == kSeeZip64 || dir.size == kSeeZip64 || get16(end + 10) == 0xFFFF) {
    // Either ZIP64 end records precede the end record, or the directory
    // ends right before it.
    if (size >= kEndRecord + kLocator) {
      std::uint8_t locator[kLocator];
      pread_all(fd, locator, kLocator, size - kEndRecord - kLocator);
      const std::uint64_t at = get64(locator + 8);
      if (get32(locator) == kLocatorSig && at + kEnd64Record <= size - kEndRecord - kLocator) {
        std::uint8_t end64[kEnd64Record];
        pread_all(fd, end64, kEnd64Record, at);
        if (get32(end64) == kEnd64Sig && get64(end64 + 48) + get64(end64 + 40) == at) {
          dir.size = get64(end64 + 40);
          dir.offset = get64(end64 + 48);
          dir.zip64 = true;
          return dir;
        }
      }
    }
    if (dir.offset == kSeeZip64) throw Error("Not a ZIP archive");
    dir.size = size - kEndRecord - dir.offset;
  }
  if (dir.offset > size || dir.size > size - dir.offset) throw Error("Not a ZIP archive");
  return dir;
}

}  // namespace

std::size_t restore_unix_made_by(int fd) {
  const Directory where = find_directory(fd, file_size(fd));
  std::vector<std::uint8_t> cd(static_cast<std::size_t>(where.size));
  pread_all(fd, cd.data(), cd.size(), where.offset);
  std::size_t changed = 0;
  for (std::size_t i = 0; i + kCentralHeader <= cd.size();) {
    if (get32(&cd[i]) != kCentralSig) throw Error("Not a ZIP archive");
    if (cd[i + 5] != kUnix) {
      cd[i + 5] = kUnix;
      ++changed;
    }
    i += kCentralHeader + get16(&cd[i + 28]) + get16(&cd[i + 30]) + get16(&cd[i + 32]);
  }
  if (changed > 0) pwrite_all(fd, cd.data(), cd.size(), where.offset);
  return changed;
}

std::size_t restore_unix_made_by(const std::string& path) {
  util::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) throw_last_os_error();
  const std::size_t changed = restore_unix_made_by(fd.get());
  fd.close();
  return changed;
}

bool add_zip64_end_records(int fd) {
  const std::uint64_t size = file_size(fd);
  const Directory where = find_directory(fd, size);
  if (where.zip64) return false;
  // The entries are counted in the directory itself: the end record's
  // 16-bit count cannot say how many there are.
  std::vector<std::uint8_t> cd(static_cast<std::size_t>(where.size));
  pread_all(fd, cd.data(), cd.size(), where.offset);
  std::uint64_t entries = 0;
  for (std::size_t i = 0; i + kCentralHeader <= cd.size(); ++entries) {
    if (get32(&cd[i]) != kCentralSig) throw Error("Not a ZIP archive");
    i += kCentralHeader + get16(&cd[i + 28]) + get16(&cd[i + 30]) + get16(&cd[i + 32]);
  }
  // 0xFFFF and 0xFFFFFFFF in the end record mean "see the ZIP64 record".
  if (entries < 0xFFFF && where.size < kSeeZip64 && where.offset < kSeeZip64) return false;

  std::uint8_t tail[kEnd64Record + kLocator + kEndRecord] = {};
  std::uint8_t* end64 = tail;
  put32(end64, kEnd64Sig);
  put64(end64 + 4, kEnd64Record - 12);
  put16(end64 + 12, static_cast<std::uint16_t>((3u << 8) | 45u));  // made by Unix, ZIP 4.5
  put16(end64 + 14, 45);                                           // needs ZIP 4.5
  put64(end64 + 24, entries);
  put64(end64 + 32, entries);
  put64(end64 + 40, where.size);
  put64(end64 + 48, where.offset);
  std::uint8_t* locator = tail + kEnd64Record;
  const std::uint64_t end64_at = where.offset + where.size;
  put32(locator, kLocatorSig);
  put64(locator + 8, end64_at);
  put32(locator + 16, 1);
  std::uint8_t* end = locator + kLocator;
  put32(end, kEndSig);
  const auto short_count = static_cast<std::uint16_t>(std::min<std::uint64_t>(entries, 0xFFFF));
  put16(end + 8, short_count);
  put16(end + 10, short_count);
  put32(end + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(where.size, 0xFFFFFFFF)));
  put32(end + 16, static_cast<std::uint32_t>(std::min<std::uint64_t>(where.offset, 0xFFFFFFFF)));
  pwrite_all(fd, tail, sizeof tail, end64_at);
  if (::ftruncate(fd, static_cast<off_t>(end64_at + sizeof tail)) != 0) throw_last_os_error();
  return true;
}

}  // namespace zip_detail

}  // namespace vorbix::archive
