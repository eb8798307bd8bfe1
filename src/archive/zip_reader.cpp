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
#include "archive/zip_directory.hpp"
#include "crypto/checksum.hpp"
#include "crypto/consume.hpp"
#include "crypto/md5_lanes.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/regular_file.hpp"
#include "util/ordered_pool.hpp"

namespace vorbix::archive {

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
  const std::string_view name = util::file_name(trimmed);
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
    const util::Fd fd = util::open_regular(path);
    if (util::read_full(fd.get(), head) != sizeof head) return false;
  } catch (const std::exception&) {
    return false;
  }
  return head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

namespace {

using namespace zip_detail;

// From this archive size on, entries are hashed on several threads: below it
// starting them costs more than they save.
constexpr std::uint64_t kParallelFrom = 4u << 20;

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

void hand_over(const EntryRef& e, const std::string& hash, const inventory::RecordSink& each) {
  const auto [folder, file] = zip_detail::split_entry_name(e.name);
  each(inventory::RecordView{folder, file, e.size, hash});
}

unsigned hashing_threads(std::size_t entries, std::uint64_t archive_size) {
  if (archive_size < kParallelFrom) return 1;
  return util::pool_threads(entries);
}

// Hashes the entries on `threads` threads, all reading the archive's one
// descriptor, and hands the records over in archive order; the first failing
// entry in that order ends it with its error, as a single pass would.
void hash_in_parallel(const Archive& a, const std::string& path, const std::vector<EntryRef>& entries,
                      unsigned threads, const inventory::RecordSink& each) {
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
void hash_entries(const Archive& archive, const std::string& name, const inventory::RecordSink& each) {
  const std::vector<EntryRef> entries = list_entries(archive, name);
  const unsigned threads = hashing_threads(entries.size(), archive.file_size);
  if (threads > 1) {
    hash_in_parallel(archive, name, entries, threads, each);
    return;
  }
  for (const EntryRef& e : entries) hand_over(e, hash_entry(archive, name, e), each);
}

}  // namespace

void read_zip(const std::string& path, const inventory::RecordSink& each) {
  hash_entries(open_archive(path), path, each);
}

void read_zip(ByteSource& source, const std::string& name, const inventory::RecordSink& each) {
  const Archive archive = open_archive(source, name);
  for (const EntryRef& e : list_entries(archive, name)) hand_over(e, hash_entry(archive, name, e), each);
}

void read_zip_shared(ByteSource& source, const std::string& name, const inventory::RecordSink& each) {
  hash_entries(open_archive(source, name), name, each);
}

std::vector<inventory::Stats> read_zip(const std::string& path) {
  std::vector<inventory::Stats> out;
  read_zip(path, [&](const inventory::RecordView& r) { out.push_back(inventory::to_stats(r)); });
  return out;
}

}  // namespace vorbix::archive
