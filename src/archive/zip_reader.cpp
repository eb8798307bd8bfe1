// ZIP archives as inventories, over minizip's unzip interface: it is already
// linked for the archive writer, reads ZIP64 end records and sizes, finds
// every entry through the central directory (so data descriptors need no
// special care), checks each local header against its central record,
// inflates with zlib and checks the CRC-32 of what it hands out.
#include "archive/zip_reader.hpp"

#include <sys/stat.h>
#include <unzip.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "crypto/checksum.hpp"
#include "crypto/consume.hpp"
#include "crypto/md5_lanes.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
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
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  fs::Fd fd = fs::open_read(path);
  if (!fd) return false;
  std::uint8_t head[4] = {};
  try {
    if (fs::read_full(fd.get(), head) != sizeof head) return false;
  } catch (const std::system_error&) {
    return false;
  }
  return head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

namespace {

struct UnzCloser {
  void operator()(void* z) const { unzClose(z); }
};
using UnzHandle = std::unique_ptr<void, UnzCloser>;

// Longest name a central record can hold (a 16-bit length).
constexpr std::size_t kMaxName = 0xFFFF;
constexpr unsigned long kFlagEncrypted = 1;
constexpr unsigned long kStored = 0;
constexpr unsigned long kDeflated = 8;
// From this archive size on, entries are hashed on several threads: below it
// starting them costs more than they save.
constexpr std::uint64_t kParallelFrom = 4u << 20;

// One file entry as the central directory lists it.
struct EntryRef {
  std::string name;  // as text (lossy UTF-8)
  unz64_file_pos pos{};
  std::uint64_t size = 0;
  unsigned long method = 0;
  unsigned long flag = 0;
};

[[noreturn]] void damaged_archive(const std::string& path, std::string_view what) {
  throw Error(fmt::format("ZIP archive '{}' is damaged: {}", fs::lossy_utf8(path), what));
}

[[noreturn]] void entry_error(const std::string& path, const EntryRef& e, std::string_view what) {
  throw Error(fmt::format("ZIP entry '{}' in '{}' {}", e.name, fs::lossy_utf8(path), what));
}

UnzHandle open_archive(const std::string& path) {
  UnzHandle z(unzOpen64(path.c_str()));
  if (!z) damaged_archive(path, "its end of central directory record cannot be read");
  return z;
}

// The unzip interface's file functions over a ByteSource: each handle it
// opens is a position of its own. Nothing may be thrown through the C code,
// so a failed read is kept here and reads as the end of the data; the
// caller throws it once the unzip call has returned.
struct SourceIo {
  ByteSource& source;
  std::exception_ptr failure;

  struct Cursor {
    std::uint64_t at = 0;
  };

  static voidpf open(voidpf, const void*, int) { return new Cursor; }
  static uLong read(voidpf opaque, voidpf stream, void* buf, uLong size) {
    auto& io = *static_cast<SourceIo*>(opaque);
    auto& cursor = *static_cast<Cursor*>(stream);
    if (io.failure) return 0;
    try {
      const std::size_t n =
          io.source.read_at(cursor.at, {static_cast<std::uint8_t*>(buf), static_cast<std::size_t>(size)});
      cursor.at += n;
      return static_cast<uLong>(n);
    } catch (...) {
      io.failure = std::current_exception();
      return 0;
    }
  }
  static uLong write(voidpf, voidpf, const void*, uLong) { return 0; }
  static ZPOS64_T tell(voidpf, voidpf stream) { return static_cast<Cursor*>(stream)->at; }
  static long seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    auto& io = *static_cast<SourceIo*>(opaque);
    auto& cursor = *static_cast<Cursor*>(stream);
    const std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                               : origin == ZLIB_FILEFUNC_SEEK_CUR ? cursor.at
                                                                  : io.source.size();
    cursor.at = base + offset;
    return 0;
  }
  static int close(voidpf, voidpf stream) {
    delete static_cast<Cursor*>(stream);
    return 0;
  }
  static int error(voidpf opaque, voidpf) {
    return static_cast<SourceIo*>(opaque)->failure ? 1 : 0;
  }

  zlib_filefunc64_def functions() {
    zlib_filefunc64_def f{};
    f.zopen64_file = &SourceIo::open;
    f.zread_file = &SourceIo::read;
    f.zwrite_file = &SourceIo::write;
    f.ztell64_file = &SourceIo::tell;
    f.zseek64_file = &SourceIo::seek;
    f.zclose_file = &SourceIo::close;
    f.zerror_file = &SourceIo::error;
    f.opaque = this;
    return f;
  }
};

UnzHandle open_archive(SourceIo& io, const std::string& name) {
  zlib_filefunc64_def functions = io.functions();
  UnzHandle z(unzOpen2_64(name.c_str(), &functions));
  if (!z) damaged_archive(name, "its end of central directory record cannot be read");
  return z;
}

// Every file entry, in central-directory order.
std::vector<EntryRef> list_entries(void* z, const std::string& path) {
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(z, &global) != UNZ_OK) {
    damaged_archive(path, "its end of central directory record cannot be read");
  }
  std::vector<EntryRef> out;
  if (global.number_entry == 0) return out;
  std::vector<char> name(kMaxName + 1);
  std::string last;
  for (int rc = unzGoToFirstFile(z); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(z)) {
    const auto broken = [&] {
      damaged_archive(path, last.empty()
                                ? std::string("its central directory cannot be read")
                                : fmt::format("its central directory cannot be read after entry '{}'",
                                              last));
    };
    if (rc != UNZ_OK) broken();
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(z, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      broken();
    }
    const std::string_view raw(name.data(), std::min<std::size_t>(info.size_filename, kMaxName));
    last = fs::lossy_utf8(raw);
    // A directory entry holds no file.
    if (!raw.empty() && raw.back() == '/') continue;
    EntryRef e;
    e.name = last;
    if (unzGetFilePos64(z, &e.pos) != UNZ_OK) broken();
    e.size = info.uncompressed_size;
    e.method = info.compression_method;
    e.flag = info.flag;
    out.push_back(std::move(e));
  }
  return out;
}

// The contents of one entry as a reader: the bytes as they inflate, checked
// at the end against the entry's length and CRC-32 (finish). Closes the entry
// when it goes, also after a failure.
class EntryStream {
 public:
  EntryStream(void* z, const std::string& path, const EntryRef& e) : z_(z), path_(path), e_(e) {
    if (e.flag & kFlagEncrypted) entry_error(path, e, "is encrypted");
    if (e.method != kStored && e.method != kDeflated) {
      entry_error(path, e,
                  fmt::format("uses compression method {} (only stored and deflated entries can "
                              "be read)",
                              e.method));
    }
    if (unzGoToFilePos64(z, &e.pos) != UNZ_OK) {
      damaged_archive(path, fmt::format("the central record of entry '{}' cannot be read", e.name));
    }
    const int rc = unzOpenCurrentFile(z);
    if (rc == UNZ_BADZIPFILE) {
      entry_error(path, e, "is damaged: its local header is missing or does not match its central record");
    }
    if (rc != UNZ_OK) entry_error(path, e, "is damaged: its local header cannot be read");
    open_ = true;
  }
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  ~EntryStream() {
    if (open_) unzCloseCurrentFile(z_);
  }

  std::size_t read(std::span<std::uint8_t> buf) {
    const auto want = static_cast<unsigned>(std::min<std::size_t>(buf.size(), 1u << 30));
    const int n = unzReadCurrentFile(z_, buf.data(), want);
    if (n < 0) {
      entry_error(path_, e_,
                  // A buffer error here means the compressed data ended too soon.
                  n == Z_DATA_ERROR || n == Z_BUF_ERROR
                      ? "is damaged: its compressed data cannot be inflated"
                      : "is damaged: its data cannot be read");
    }
    read_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

  // After the last read: the length and the CRC-32 must be the central
  // record's.
  void finish() {
    if (read_ != e_.size) {
      entry_error(path_, e_,
                  fmt::format("is damaged: its data ends after {} of {} bytes", read_, e_.size));
    }
    open_ = false;
    const int rc = unzCloseCurrentFile(z_);
    if (rc == UNZ_CRCERROR) entry_error(path_, e_, "is damaged: its CRC-32 does not match its contents");
    if (rc != UNZ_OK) entry_error(path_, e_, "is damaged: its data cannot be read");
  }

 private:
  void* z_;
  const std::string& path_;
  const EntryRef& e_;
  std::uint64_t read_ = 0;
  bool open_ = false;
};

// The MD5 of one entry's contents, for the archives read on one thread.
std::string hash_entry(void* z, const std::string& path, const EntryRef& e) {
  EntryStream stream(z, path, e);
  crypto::Md5 md5;
  crypto::consume([&](std::span<std::uint8_t> buf) { return stream.read(buf); },
                  [&](std::span<const std::uint8_t> chunk) { md5.update(chunk.data(), chunk.size()); });
  stream.finish();
  return md5.hex_digest();
}

// One entry's bytes for the MD5 lanes. minizip reads one entry at a time per
// handle, so each entry in flight has a handle of its own, taken from the
// thread's spare ones (or opened) and given back when the entry is done.
class EntrySource final : public crypto::Md5Source {
 public:
  // Thrown once the entry is after the first failed one: nothing needs it.
  struct Dropped {};

  EntrySource(const std::string& path, const EntryRef& e, std::size_t index,
              const util::OrderedPool<std::string>::Feed& feed, std::vector<UnzHandle>& spare)
      : index_(index), feed_(feed), spare_(spare) {
    if (spare.empty()) {
      z_ = open_archive(path);
    } else {
      z_ = std::move(spare.back());
      spare.pop_back();
    }
    try {
      stream_.emplace(z_.get(), path, e);
    } catch (...) {
      spare_.push_back(std::move(z_));
      throw;
    }
  }
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;
  ~EntrySource() override {
    stream_.reset();
    spare_.push_back(std::move(z_));
  }

  std::span<const std::uint8_t> next() override {
    if (!feed_.wanted(index_)) throw Dropped{};
    const std::size_t n = stream_->read({buffer_.get(), crypto::kConsumeChunk});
    if (n == 0) stream_->finish();
    return {buffer_.get(), n};
  }

 private:
  std::size_t index_;
  const util::OrderedPool<std::string>::Feed& feed_;
  std::vector<UnzHandle>& spare_;
  UnzHandle z_;
  std::optional<EntryStream> stream_;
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

// Hashes the entries on `threads` threads, each with its own handle on the
// archive, and hands the records over in archive order; the first failing
// entry in that order ends it with its error, as a single pass would.
void hash_in_parallel(const std::string& path, const std::vector<EntryRef>& entries,
                      unsigned threads, const stats::RecordSink& each) {
  // Each thread streams the entries it takes side by side through the MD5
  // lanes, each entry on a handle of its own.
  using Pool = util::OrderedPool<std::string>;
  Pool pool(util::batched, entries.size(), threads, [&](Pool::Feed& feed) {
    std::vector<UnzHandle> spare;
    crypto::md5_streams(
        [&]() -> std::optional<crypto::Md5Stream> {
          while (const std::optional<std::size_t> k = feed.next()) {
            try {
              return crypto::Md5Stream{
                  *k, std::make_unique<EntrySource>(path, entries[*k], *k, feed, spare)};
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

// An archive without entries is its end record alone, which the unzip
// interface refuses to open.
bool holds_nothing(const std::function<std::size_t(std::span<std::uint8_t>)>& read_start,
                   std::uint64_t size) {
  constexpr std::size_t kEnd = 22;
  if (size != kEnd) return false;
  std::uint8_t end[kEnd];
  if (read_start(end) != kEnd) return false;
  const auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(end + from, end + to, [](std::uint8_t b) { return b == 0; });
  };
  // Signature, then disk numbers, entry counts, directory size and offset
  // and comment length, all zero.
  return end[0] == 'P' && end[1] == 'K' && end[2] == 5 && end[3] == 6 && zero(4, kEnd);
}

}  // namespace

void read_zip(const std::string& path, const stats::RecordSink& each) {
  // Opened here first so that a missing or unreadable file gives the
  // system's error; the unzip handles open it again by name.
  struct stat st{};
  {
    fs::Fd fd = fs::open_read(path);
    if (!fd) throw_last_os_error();
    if (::fstat(fd.get(), &st) != 0) throw_last_os_error();
    const auto read_start = [&](std::span<std::uint8_t> buf) {
      return fs::read_full_at(fd.get(), buf, 0);
    };
    if (holds_nothing(read_start, static_cast<std::uint64_t>(st.st_size))) return;
  }
  UnzHandle z = open_archive(path);
  const std::vector<EntryRef> entries = list_entries(z.get(), path);
  const unsigned threads = hashing_threads(entries.size(), static_cast<std::uint64_t>(st.st_size));
  if (threads > 1) {
    z.reset();
    hash_in_parallel(path, entries, threads, each);
    return;
  }
  for (const EntryRef& e : entries) hand_over(e, hash_entry(z.get(), path, e), each);
}

void read_zip(ByteSource& source, const std::string& name, const stats::RecordSink& each) {
  const auto read_start = [&](std::span<std::uint8_t> buf) { return source.read_at(0, buf); };
  if (holds_nothing(read_start, source.size())) return;
  SourceIo io{source, nullptr};
  try {
    UnzHandle z = open_archive(io, name);
    const std::vector<EntryRef> entries = list_entries(z.get(), name);
    for (const EntryRef& e : entries) hand_over(e, hash_entry(z.get(), name, e), each);
  } catch (...) {
    // What the source could not read is the cause, not the archive.
    if (io.failure) std::rethrow_exception(io.failure);
    throw;
  }
}

std::vector<stats::Stats> read_zip(const std::string& path) {
  std::vector<stats::Stats> out;
  read_zip(path, [&](const stats::RecordView& r) { out.push_back(stats::to_stats(r)); });
  return out;
}

}  // namespace vorbix::io
