#include "archive/zip_directory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "archive/little_endian.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/regular_file.hpp"

namespace vorbix::archive::zip_detail {

[[noreturn]] void damaged_archive(const std::string& path, std::string_view what) {
  throw Error(fmt::format("ZIP archive '{}' is damaged: {}", util::lossy_utf8(path), what));
}

[[noreturn]] void entry_error(const std::string& path, const EntryRef& e, std::string_view what) {
  throw Error(fmt::format("ZIP entry '{}' in '{}' {}", e.name, util::lossy_utf8(path), what));
}

namespace {

// An archive file, read at any offset by any number of threads at once.
class FileSource final : public ByteSource {
 public:
  FileSource(util::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return util::read_full_at(fd_.get(), buf, offset);
  }

 private:
  util::Fd fd_;
  std::uint64_t size_;
};

// Reads `n` bytes at `offset`; false when the archive ends before.
bool read_at(ByteSource& source, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  return source.read_at(offset, std::span(out, n)) == n;
}

// The ZIP64 end record that the locator right before the end record at `end`
// points to, when there is one: the counts, the directory's size and offset,
// and where the record is.
struct End64 {
  std::uint64_t entries = 0, size = 0, offset = 0, at = 0;
};
std::optional<End64> find_end64(ByteSource& source, std::uint64_t end) {
  if (end < kLocator) return std::nullopt;
  std::uint8_t locator[kLocator];
  if (!read_at(source, locator, kLocator, end - kLocator) || get32(locator) != kLocatorSig) {
    return std::nullopt;
  }
  const std::uint64_t at = get64(locator + 8);
  std::uint8_t record[kEnd64Record];
  if (at > end - kLocator || end - kLocator - at < kEnd64Record ||
      !read_at(source, record, kEnd64Record, at) || get32(record) != kEnd64Sig) {
    return std::nullopt;
  }
  // Disk numbers: the archive is one file.
  if (get32(record + 16) != 0 || get32(record + 20) != 0 || get64(record + 24) != get64(record + 32)) {
    return std::nullopt;
  }
  return End64{get64(record + 32), get64(record + 40), get64(record + 48), at};
}

// Finds the central directory of the archive that `a.source` reads.
void locate_directory(Archive& a, const std::string& path) {
  a.file_size = a.source->size();
  const auto bad_end = [&] {
    damaged_archive(path, "its end of central directory record cannot be read");
  };
  if (a.file_size < kEndRecord) bad_end();
  // The end record is the last one in the file: searched from the end.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(a.file_size, kEndSearch));
  std::vector<std::uint8_t> tail(tail_size);
  const std::uint64_t tail_at = a.file_size - tail_size;
  if (!read_at(*a.source, tail.data(), tail_size, tail_at)) bad_end();
  std::size_t i = tail_size - kEndRecord + 1;
  do {
    if (i == 0) bad_end();
    --i;
  } while (get32(&tail[i]) != kEndSig);
  const std::uint8_t* end = &tail[i];
  const std::uint64_t end_at = tail_at + i;
  // Disk numbers and the entries on this disk: the archive is one file.
  if (get16(end + 4) != 0 || get16(end + 6) != 0 || get16(end + 8) != get16(end + 10)) bad_end();
  std::uint64_t entries = get16(end + 10);
  std::uint64_t size = get32(end + 12);
  std::uint64_t offset = get32(end + 16);
  std::uint64_t records_at = end_at;
  if (const std::optional<End64> end64 = find_end64(*a.source, end_at)) {
    entries = end64->entries;
    size = end64->size;
    offset = end64->offset;
    records_at = end64->at;
  }
  if (offset > records_at || size > records_at - offset) bad_end();
  a.entries = entries;
  a.shift = records_at - offset - size;
  a.directory = offset + a.shift;
}

}  // namespace

Archive open_archive(const std::string& path) {
  util::Fd fd = util::open_regular(path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw_last_os_error();
  Archive a;
  a.file = std::make_unique<FileSource>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  a.source = a.file.get();
  a.from_file = true;
  locate_directory(a, path);
  return a;
}

Archive open_archive(ByteSource& source, const std::string& name) {
  Archive a;
  a.source = &source;
  locate_directory(a, name);
  return a;
}

// The error of an entry whose bytes run into those of the entry named
// `other`, or, when there is none, into the central directory.
[[noreturn]] void overlaps(const std::string& path, const EntryRef& e,
                           const std::string* other) {
  if (!other) {
    entry_error(path, e,
                "is damaged: its local header and data do not end before the central directory");
  }
  entry_error(path, e,
              fmt::format("is damaged: its local header and data overlap those of entry '{}'", *other));
}

namespace {

// The central directory read front to back, a window of it at a time.
class DirectoryReader {
 public:
  DirectoryReader(ByteSource& source, std::uint64_t at) : source_(source), at_(at) {}

  // The next `n` bytes, valid until the next call; nullptr when the file
  // ends before.
  const std::uint8_t* take(std::size_t n) {
    if (end_ - begin_ < n) {
      if (begin_ > 0) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() < n) buffer_.resize(n);
      const std::size_t got = source_.read_at(at_, std::span(buffer_).subspan(end_));
      at_ += got;
      end_ += got;
      if (end_ < n) return nullptr;
    }
    const std::uint8_t* p = buffer_.data() + begin_;
    begin_ += n;
    return p;
  }

 private:
  ByteSource& source_;
  std::uint64_t at_;  // the file's offset of buffer_[end_]
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(256u << 10);
  std::size_t begin_ = 0, end_ = 0;
};

// Takes the values of the 32-bit fields that hold 0xFFFFFFFF from the ZIP64
// extra field, which lists them in this order: uncompressed size, compressed
// size, local header offset. A value the field does not give keeps its
// 32-bit form, as other readers take it.
void apply_zip64_extra(EntryRef& e, std::uint32_t size32, std::uint32_t packed32,
                       std::uint32_t local32, const std::uint8_t* extra, std::size_t length) {
  for (std::size_t i = 0; i + 4 <= length;) {
    const std::uint16_t id = get16(extra + i);
    const std::size_t block = std::min<std::size_t>(get16(extra + i + 2), length - i - 4);
    const std::uint8_t* field = extra + i + 4;
    if (id == kZip64ExtraId) {
      std::size_t k = 0;
      const auto next = [&](std::uint64_t& value) {
        if (k + 8 > block) return;
        value = get64(field + k);
        k += 8;
      };
      if (size32 == kSeeZip64) next(e.size);
      if (packed32 == kSeeZip64) next(e.packed);
      if (local32 == kSeeZip64) next(e.local);
      return;
    }
    i += 4 + block;
  }
}

// Where an entry's bytes lie in the file: the end at the least, as its
// local extra field is not known before its header is read.
struct Span {
  std::uint64_t start = 0, end = 0;
  std::size_t index = 0;  // in central-directory order
};


// Each entry's own bytes, from its local header to the end of its data,
// must lie before the central directory and apart from every other
// entry's, so that no byte of the file is read, or inflated, for two
// entries: the work of a read is bounded by the file's length. Sets each
// entry's limit (where the next one begins) for the reader of its data,
// which knows the header's real length. Fails naming the first entry in
// the directory that lies past its start, or else the first in the file
// whose bytes run into the next one's.
void check_layout(const Archive& a, const std::string& path, std::vector<EntryRef>& all) {
  std::vector<Span> spans(all.size());
  for (std::size_t k = 0; k < all.size(); ++k) {
    const EntryRef& e = all[k];
    Span& s = spans[k];
    s.index = k;
    s.start = e.local + a.shift;
    const std::uint64_t header = kLocalHeader + std::uint64_t{e.name_length};
    if (s.start < e.local || s.start > a.directory || e.packed > a.directory - s.start ||
        header > a.directory - s.start - e.packed) {
      overlaps(path, e);
    }
    s.end = s.start + header + e.packed;
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& x, const Span& y) { return x.start < y.start; });
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EntryRef& e = all[spans[i].index];
    if (i + 1 < spans.size()) {
      e.limit = spans[i + 1].start;
      e.next = spans[i + 1].index;
    } else {
      e.limit = a.directory;
      e.next = kDirectoryNext;
    }
  }
  for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
    if (spans[i].end > spans[i + 1].start) {
      // The entry whose bytes run on into the next one's is named; of two
      // that begin at one place (a header listed twice), the later listing.
      if (spans[i].start == spans[i + 1].start) {
        overlaps(path, all[spans[i + 1].index], &all[spans[i].index].name);
      }
      overlaps(path, all[spans[i].index], &all[spans[i + 1].index].name);
    }
  }
}

}  // namespace

// Every file entry, in central-directory order.
std::vector<EntryRef> list_entries(const Archive& a, const std::string& path) {
  std::vector<EntryRef> all;
  std::vector<bool> is_file;
  DirectoryReader in(*a.source, a.directory);
  std::string last;
  for (std::uint64_t n = 0; n < a.entries; ++n) {
    const auto broken = [&] {
      damaged_archive(path, last.empty()
                                ? std::string("its central directory cannot be read")
                                : fmt::format("its central directory cannot be read after entry '{}'",
                                              last));
    };
    const std::uint8_t* h = in.take(kCentralHeader);
    if (!h || get32(h) != kCentralSig) broken();
    EntryRef e;
    e.flag = get16(h + 8);
    e.method = get16(h + 10);
    e.crc = get32(h + 16);
    const std::uint32_t packed32 = get32(h + 20), size32 = get32(h + 24), local32 = get32(h + 42);
    e.packed = packed32;
    e.size = size32;
    e.local = local32;
    e.name_length = get16(h + 28);
    const std::size_t extra_length = get16(h + 30);
    const std::size_t rest = std::size_t{e.name_length} + extra_length + get16(h + 32);
    const std::uint8_t* r = in.take(rest);
    if (!r) broken();
    const std::string_view raw(reinterpret_cast<const char*>(r), e.name_length);
    last = util::lossy_utf8(raw);
    apply_zip64_extra(e, size32, packed32, local32, r + e.name_length, extra_length);
    e.name = last;
    // A directory entry holds no file, but its bytes count in the layout.
    is_file.push_back(raw.empty() || raw.back() != '/');
    all.push_back(std::move(e));
  }
  check_layout(a, path, all);
  std::vector<EntryRef> out;
  out.reserve(all.size());
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (is_file[k]) out.push_back(std::move(all[k]));
  }
  return out;
}

// The name of the central directory's record `index`, read again (for an
// error only: the list keeps no names but those of file entries).
std::string record_name(const Archive& a, const std::string& path, std::uint64_t index) {
  DirectoryReader in(*a.source, a.directory);
  for (std::uint64_t n = 0;; ++n) {
    const std::uint8_t* h = in.take(kCentralHeader);
    if (!h) damaged_archive(path, "its central directory cannot be read");
    const std::size_t name_length = get16(h + 28);
    const std::uint8_t* r = in.take(name_length + std::size_t{get16(h + 30)} + get16(h + 32));
    if (!r) damaged_archive(path, "its central directory cannot be read");
    if (n == index) return util::lossy_utf8(std::string_view(reinterpret_cast<const char*>(r), name_length));
  }
}

}  // namespace vorbix::archive::zip_detail
