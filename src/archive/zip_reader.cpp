// ZIP archives as inventories. The central directory is read on its own
// (with the ZIP64 end records and the ZIP64 extra field of each entry, which
// give the counts, sizes and offsets whose 16- and 32-bit fields hold
// 0xFFFF or 0xFFFFFFFF), so data descriptors need no special care; each
// entry's local header is checked against its central record, deflated data
// is inflated with zlib and the CRC-32 of what is handed out is checked.
#include "archive/zip_reader.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "archive/little_endian.hpp"
#include "crypto/checksum.hpp"
#include "crypto/consume.hpp"
#include "crypto/md5_lanes.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/regular_file.hpp"
#include "util/ordered_pool.hpp"

namespace vorbix::io {

namespace zip_detail {

std::pair<std::string, std::string> split_entry_name(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(name)};
  // "/x": the folder keeps its root, so the text still reads as absolute.
  if (slash == 0) return {"/", std::string(name.substr(1))};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

}  // namespace zip_detail

bool is_zip_archive(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string_view name = fs::file_name(trimmed);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3 || std::tolower(static_cast<unsigned char>(ext[0])) != 'z' ||
      std::tolower(static_cast<unsigned char>(ext[1])) != 'i' ||
      std::tolower(static_cast<unsigned char>(ext[2])) != 'p') {
    return false;
  }
  std::uint8_t head[4] = {};
  try {
    // Looked at through the descriptor that is read: a pipe put in its
    // place is not waited for.
    const fs::Fd fd = fs::open_regular(path);
    if (fs::read_full(fd.get(), head) != sizeof head) return false;
  } catch (const std::exception&) {
    return false;
  }
  return head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

namespace {

constexpr std::uint16_t kFlagEncrypted = 1;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;  // sizes and CRC-32 after the data
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// From this archive size on, entries are hashed on several threads: below it
// starting them costs more than they save.
constexpr std::uint64_t kParallelFrom = 4u << 20;

constexpr std::uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50,
                        kLocatorSig = 0x07064b50, kEnd64Sig = 0x06064b50;
constexpr std::size_t kLocalHeader = 30, kCentralHeader = 46, kEndRecord = 22, kLocator = 20,
                      kEnd64Record = 56;
// What a 32-bit (or 16-bit) field holds when the ZIP64 record or extra field
// has the value.
constexpr std::uint32_t kSeeZip64 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// The end record may be followed by a comment of up to 65,535 bytes.
constexpr std::size_t kEndSearch = kEndRecord + 0xFFFF;

// One file entry as the central directory lists it.
struct EntryRef {
  std::string name;  // as text (lossy UTF-8)
  std::uint64_t local = 0;   // where its local header is in the file
  std::uint64_t packed = 0;  // compressed size
  std::uint64_t size = 0;    // uncompressed size
  std::uint32_t crc = 0;
  std::uint16_t name_length = 0;
  std::uint16_t method = 0;
  std::uint16_t flag = 0;
  // Where the bytes that belong to the next entry in the file (or to the
  // central directory) begin: its local header and data must end there.
  std::uint64_t limit = 0;
  // That entry's place in the central directory (kDirectoryNext: the
  // central directory itself); its name is looked up only for an error.
  std::uint64_t next = 0;
};

constexpr std::uint64_t kDirectoryNext = UINT64_MAX;

// The archive's file and where its central directory is.
struct Archive {
  std::unique_ptr<ByteSource> file;  // the archive's file, when it is one
  ByteSource* source = nullptr;      // where its bytes are read
  // A file's read errors are the archive's damage; another source's errors
  // are passed up as that source throws them.
  bool from_file = false;
  std::uint64_t file_size = 0;
  std::uint64_t entries = 0;
  std::uint64_t directory = 0;  // where it is in the file
  // Bytes before the archive's own offset 0 (data the archive was appended
  // to): the offsets in the archive are counted from there.
  std::uint64_t shift = 0;
};

[[noreturn]] void damaged_archive(const std::string& path, std::string_view what) {
  throw Error(fmt::format("ZIP archive '{}' is damaged: {}", fs::lossy_utf8(path), what));
}

[[noreturn]] void entry_error(const std::string& path, const EntryRef& e, std::string_view what) {
  throw Error(fmt::format("ZIP entry '{}' in '{}' {}", e.name, fs::lossy_utf8(path), what));
}

// An archive file, read at any offset by any number of threads at once.
class FileSource final : public ByteSource {
 public:
  FileSource(fs::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return fs::read_full_at(fd_.get(), buf, offset);
  }

 private:
  fs::Fd fd_;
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

Archive open_archive(const std::string& path) {
  fs::Fd fd = fs::open_regular(path);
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

// The error of an entry whose bytes run into those of the entry named
// `other`, or, when there is none, into the central directory.
[[noreturn]] void overlaps(const std::string& path, const EntryRef& e,
                           const std::string* other = nullptr) {
  if (!other) {
    entry_error(path, e,
                "is damaged: its local header and data do not end before the central directory");
  }
  entry_error(path, e,
              fmt::format("is damaged: its local header and data overlap those of entry '{}'", *other));
}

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
    last = fs::lossy_utf8(raw);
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
    if (n == index) return fs::lossy_utf8(std::string_view(reinterpret_cast<const char*>(r), name_length));
  }
}

// The contents of one entry as a reader: the bytes as they inflate, checked
// at the end against the entry's length and CRC-32 (finish). Several streams
// may read one archive's descriptor at once.
class EntryStream {
 public:
  EntryStream(const Archive& a, const std::string& path, const EntryRef& e)
      : source_(*a.source), from_file_(a.from_file), path_(path), e_(e) {
    if (e.flag & kFlagEncrypted) entry_error(path, e, "is encrypted");
    if (e.method != kStored && e.method != kDeflated) {
      entry_error(path, e,
                  fmt::format("uses compression method {} (only stored and deflated entries can "
                              "be read)",
                              e.method));
    }
    const auto mismatch = [&] {
      entry_error(path, e, "is damaged: its local header is missing or does not match its central record");
    };
    std::uint8_t h[kLocalHeader];
    const std::uint64_t at = e.local + a.shift;
    if (at < e.local) mismatch();
    std::size_t got = 0;
    try {
      got = source_.read_at(at, h);
    } catch (const std::system_error&) {
      if (!from_file_) throw;
      entry_error(path, e, "is damaged: its local header cannot be read");
    }
    if (got != kLocalHeader || get32(h) != kLocalSig || get16(h + 8) != e.method ||
        get16(h + 26) != e.name_length) {
      mismatch();
    }
    // Without a data descriptor the local header repeats the CRC-32 and the
    // sizes; 0xFFFFFFFF sizes are in its own ZIP64 field.
    const auto differs = [](std::uint32_t local, std::uint64_t central) {
      return local != kSeeZip64 && local != central;
    };
    if (!(e.flag & kFlagDescriptor) &&
        (get32(h + 14) != e.crc || differs(get32(h + 18), e.packed) || differs(get32(h + 22), e.size))) {
      mismatch();
    }
    at_ = at + kLocalHeader + e.name_length + get16(h + 28);
    // With its own extra field the entry may still run into the next.
    if (at_ > e.limit || e.packed > e.limit - at_) {
      if (e.next == kDirectoryNext) overlaps(path, e);
      const std::string other = record_name(a, path, e.next);
      overlaps(path, e, &other);
    }
    if (e.method == kStored) {
      // Stored bytes are the contents: a size the data cannot hold, or data
      // past the size, is damage.
      if (e.packed < e.size) {
        entry_error(path, e,
                    fmt::format("is damaged: its data ends after {} of {} bytes", e.packed, e.size));
      }
      if (e.packed > e.size) {
        entry_error(path, e,
                    fmt::format("is damaged: it holds {} stored bytes for a size of {}", e.packed,
                                e.size));
      }
      left_ = e.size;
    } else {
      left_ = e.packed;
      input_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInput);
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
      inflating_ = true;
    }
  }
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  ~EntryStream() {
    if (inflating_) inflateEnd(&z_);
  }

  std::size_t read(std::span<std::uint8_t> buf) {
    const std::size_t n = inflating_ ? inflate_into(buf) : copy_into(buf);
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, buf.data(), n));
    read_ += n;
    return n;
  }

  // After the last read: the length and the CRC-32 must be the central
  // record's, and a deflated stream must end there, at the end of its
  // compressed data.
  void finish() {
    if (read_ != e_.size) {
      entry_error(path_, e_,
                  fmt::format("is damaged: its data ends after {} of {} bytes", read_, e_.size));
    }
    if (inflating_ && !ended_) drain();
    if (crc_ != e_.crc) entry_error(path_, e_, "is damaged: its CRC-32 does not match its contents");
  }

 private:
  static constexpr std::size_t kInput = 32u << 10;

  // Reads up to `n` bytes of the entry's data at the current position.
  std::size_t read_data(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    try {
      got = source_.read_at(at_, std::span(out, n));
    } catch (const std::system_error&) {
      if (!from_file_) throw;
      entry_error(path_, e_, "is damaged: its data cannot be read");
    }
    if (got < n) entry_error(path_, e_, "is damaged: its data cannot be read");
    at_ += got;
    left_ -= got;
    return got;
  }

  std::size_t copy_into(std::span<std::uint8_t> buf) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    return n == 0 ? 0 : read_data(buf.data(), n);
  }

  // One step of the inflation into what z_.next_out has room for: input
  // refilled from the entry's data as it runs out. At the stream's end no
  // compressed byte may be left over.
  void inflate_step() {
    if (z_.avail_in == 0 && left_ > 0) {
      z_.next_in = input_.get();
      z_.avail_in = static_cast<uInt>(
          read_data(input_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kInput, left_))));
    }
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      if (const std::uint64_t after = z_.avail_in + left_; after > 0) {
        entry_error(path_, e_,
                    fmt::format("is damaged: {} bytes of its compressed data follow the end of its "
                                "deflate stream",
                                after));
      }
      return;
    }
    // A buffer error here means the compressed data ended too soon.
    if (rc != Z_OK) entry_error(path_, e_, "is damaged: its compressed data cannot be inflated");
  }

  std::size_t inflate_into(std::span<std::uint8_t> buf) {
    // No more than the central record's length is handed out.
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>({buf.size(), e_.size - std::min(e_.size, read_), 1u << 30}));
    if (ended_ || room == 0) return 0;
    z_.next_out = buf.data();
    z_.avail_out = static_cast<uInt>(room);
    while (z_.avail_out > 0 && !ended_) inflate_step();
    return room - z_.avail_out;
  }

  // Once the central record's length is handed out the stream must end
  // without a byte more (it is not cut there).
  void drain() {
    std::uint8_t spare = 0;
    while (!ended_) {
      z_.next_out = &spare;
      z_.avail_out = 1;
      inflate_step();
      if (z_.avail_out == 0) {
        entry_error(path_, e_, fmt::format("is damaged: it inflates to more than {} bytes", e_.size));
      }
    }
  }

  ByteSource& source_;
  bool from_file_;
  const std::string& path_;
  const EntryRef& e_;
  std::uint64_t at_ = 0;    // where the next data bytes are in the file
  std::uint64_t left_ = 0;  // data bytes still to be read from the file
  std::uint64_t read_ = 0;  // bytes handed out
  std::uint32_t crc_ = 0;
  z_stream z_{};
  std::unique_ptr<std::uint8_t[]> input_;
  bool inflating_ = false;
  bool ended_ = false;
};

// The MD5 of one entry's contents, for the archives read on one thread.
std::string hash_entry(const Archive& a, const std::string& path, const EntryRef& e) {
  EntryStream stream(a, path, e);
  crypto::Md5 md5;
  crypto::consume([&](std::span<std::uint8_t> buf) { return stream.read(buf); },
                  [&](std::span<const std::uint8_t> chunk) { md5.update(chunk.data(), chunk.size()); });
  stream.finish();
  return md5.hex_digest();
}

// One entry's bytes for the MD5 lanes; all entries in flight read the one
// descriptor of the archive.
class EntrySource final : public crypto::Md5Source {
 public:
  // Thrown once the entry is after the first failed one: nothing needs it.
  struct Dropped {};

  EntrySource(const Archive& a, const std::string& path, const EntryRef& e, std::size_t index,
              const util::OrderedPool<std::string>::Feed& feed)
      : index_(index), feed_(feed), stream_(a, path, e) {}
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;

  std::span<const std::uint8_t> next() override {
    if (!feed_.wanted(index_)) throw Dropped{};
    const std::size_t n = stream_.read({buffer_.get(), crypto::kConsumeChunk});
    if (n == 0) stream_.finish();
    return {buffer_.get(), n};
  }

 private:
  std::size_t index_;
  const util::OrderedPool<std::string>::Feed& feed_;
  EntryStream stream_;
  std::unique_ptr<std::uint8_t[]> buffer_ =
      std::make_unique_for_overwrite<std::uint8_t[]>(crypto::kConsumeChunk);
};

void hand_over(const EntryRef& e, const std::string& hash, const stats::RecordSink& each) {
  const auto [folder, file] = zip_detail::split_entry_name(e.name);
  each(stats::RecordView{folder, file, e.size, hash});
}

unsigned hashing_threads(std::size_t entries, std::uint64_t archive_size) {
  if (archive_size < kParallelFrom) return 1;
  return util::pool_threads(entries);
}

// Hashes the entries on `threads` threads, all reading the archive's one
// descriptor, and hands the records over in archive order; the first failing
// entry in that order ends it with its error, as a single pass would.
void hash_in_parallel(const Archive& a, const std::string& path, const std::vector<EntryRef>& entries,
                      unsigned threads, const stats::RecordSink& each) {
  // Each thread streams the entries it takes side by side through the MD5
  // lanes.
  using Pool = util::OrderedPool<std::string>;
  Pool pool(util::batched, entries.size(), threads, [&](Pool::Feed& feed) {
    crypto::md5_streams(
        [&]() -> std::optional<crypto::Md5Stream> {
          while (const std::optional<std::size_t> k = feed.next()) {
            try {
              return crypto::Md5Stream{
                  *k, std::make_unique<EntrySource>(a, path, entries[*k], *k, feed)};
            } catch (...) {
              feed.failed(*k, std::current_exception());
            }
          }
          return std::nullopt;
        },
        [&](std::size_t k, const crypto::Md5Digest& digest) { feed.done(k, crypto::md5_hex(digest)); },
        {},
        [&](std::size_t k, std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const EntrySource::Dropped&) {
            return;
          } catch (...) {
          }
          feed.failed(k, std::move(error));
        });
  });
  for (std::size_t k = 0; k < entries.size(); ++k) hand_over(entries[k], pool.take(k), each);
}

// Every entry of `archive` hashed and handed over in archive order, on
// several threads when it is large.
void hash_entries(const Archive& archive, const std::string& name, const stats::RecordSink& each) {
  const std::vector<EntryRef> entries = list_entries(archive, name);
  const unsigned threads = hashing_threads(entries.size(), archive.file_size);
  if (threads > 1) {
    hash_in_parallel(archive, name, entries, threads, each);
    return;
  }
  for (const EntryRef& e : entries) hand_over(e, hash_entry(archive, name, e), each);
}

}  // namespace

void read_zip(const std::string& path, const stats::RecordSink& each) {
  hash_entries(open_archive(path), path, each);
}

void read_zip(ByteSource& source, const std::string& name, const stats::RecordSink& each) {
  const Archive archive = open_archive(source, name);
  for (const EntryRef& e : list_entries(archive, name)) hand_over(e, hash_entry(archive, name, e), each);
}

void read_zip_shared(ByteSource& source, const std::string& name, const stats::RecordSink& each) {
  hash_entries(open_archive(source, name), name, each);
}

std::vector<stats::Stats> read_zip(const std::string& path) {
  std::vector<stats::Stats> out;
  read_zip(path, [&](const stats::RecordView& r) { out.push_back(stats::to_stats(r)); });
  return out;
}

}  // namespace vorbix::io
