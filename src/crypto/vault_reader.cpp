// A container read back in memory: PlainReader.
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "crypto/vault.hpp"
#include "crypto/vault_format.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/regular_file.hpp"
#include "util/ordered_pipeline.hpp"

namespace vorbix::crypto::vault {

struct PlainReader::Impl {
  // Chunks kept for read_at: the zip reader goes back and forth between an
  // entry's data and its record in the central directory.
  static constexpr std::size_t kKept = 4;
  // Sealed chunks that read_at took ahead of a running stream(), kept for it
  // (sealed bytes only) so that it need not read them again; beyond this
  // many they are read twice.
  static constexpr std::size_t kAheadKept = 16;

  struct Kept {
    std::uint64_t counter = 0;  // 0: empty
    std::uint64_t used = 0;
    std::size_t length = 0;
    WipedBuffer buf{kSealedChunkSize};
  };

  Impl(std::span<const std::uint8_t> key_bytes, const std::string& input)
      : key(std::vector<std::uint8_t>(key_bytes.begin(), key_bytes.end())), in(util::open_regular(input)) {
    ensure_sodium();
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) throw_last_os_error();
    file_size = static_cast<std::uint64_t>(st.st_size);
    std::tie(plain_size, first) = read_header(in.get(), header);
  }

  // The sealed bytes of chunk `counter` read into `sealed` (its length); kept
  // for a running stream() that has not come this far yet.
  void read_sealed(std::uint64_t counter, std::span<std::uint8_t> sealed) {
    read_chunk(in.get(), counter, sealed);
    std::lock_guard lock(ahead_mutex);
    if (streamed_to != 0 && counter >= streamed_to && ahead.size() < kAheadKept &&
        ahead.find(counter) == ahead.end()) {
      ahead.emplace(counter, std::vector<std::uint8_t>(sealed.begin(), sealed.end()));
    }
  }

  // The sealed bytes a stream() takes for chunk `counter`: kept ones, or read.
  void take_sealed(std::uint64_t counter, std::span<std::uint8_t> sealed) {
    {
      std::lock_guard lock(ahead_mutex);
      streamed_to = counter + 1;
      // Kept at the length this pass asks for: both follow from the file's size.
      if (auto it = ahead.find(counter); it != ahead.end()) {
        std::copy(it->second.begin(), it->second.end(), sealed.begin());
        ahead.erase(it);
        return;
      }
    }
    read_chunk(in.get(), counter, sealed);
  }

  // Opens chunk `counter` into `buf`; returns its plain bytes.
  std::span<const std::uint8_t> open(std::uint64_t counter, std::span<std::uint8_t> buf) {
    const std::size_t length = chunk_length(file_size, counter);
    if (auto reason = open_precondition(length, key.size())) {
      throw Error(fmt::format("Decryption error (chunk {}): {}", counter, *reason));
    }
    const std::span<std::uint8_t> sealed = buf.first(length);
    read_sealed(counter, sealed);
    return open_sealed(key.span(), first, counter, sealed);
  }

  const Kept& chunk(std::uint64_t counter) {
    Kept* slot = &kept[0];
    for (Kept& k : kept) {
      if (k.counter == counter) {
        k.used = ++clock;
        return k;
      }
      if (k.used < slot->used) slot = &k;
    }
    slot->counter = 0;
    slot->length = open(counter, slot->buf.bytes).size();
    slot->counter = counter;
    slot->used = ++clock;
    return *slot;
  }

  SecretBytes key;
  util::Fd in;
  std::uint64_t file_size = 0;
  std::uint64_t plain_size = 0;
  std::array<std::uint8_t, kHeaderSize> header{};
  Nonce first{};
  std::array<Kept, kKept> kept;
  std::uint64_t clock = 0;

  std::mutex ahead_mutex;
  // The next chunk stream() reads: 1 until it starts, 0 once it is done.
  std::uint64_t streamed_to = 1;
  std::map<std::uint64_t, std::vector<std::uint8_t>> ahead;
};

PlainReader::PlainReader(std::span<const std::uint8_t> key, const std::string& input)
    : impl_(std::make_unique<Impl>(key, input)) {}
PlainReader::~PlainReader() = default;

std::uint64_t PlainReader::plain_size() const noexcept { return impl_->plain_size; }

std::size_t PlainReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t filled = 0;
  while (filled < buf.size() && offset < impl_->plain_size) {
    const std::uint64_t counter = offset / kChunkSize + 1;
    const auto& k = impl_->chunk(counter);
    const auto within = static_cast<std::size_t>(offset % kChunkSize);
    // A last chunk may hold bytes past the plain size; they are not the file's.
    const std::uint64_t end = std::min<std::uint64_t>(impl_->plain_size - (offset - within), k.length);
    if (within >= end) break;
    const std::size_t n = std::min<std::size_t>(buf.size() - filled, static_cast<std::size_t>(end) - within);
    std::copy_n(k.buf.bytes.begin() + static_cast<std::ptrdiff_t>(within), n,
                buf.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += n;
    offset += n;
  }
  return filled;
}

std::span<const std::uint8_t> PlainReader::open_chunk(std::uint64_t counter,
                                                      std::span<std::uint8_t> buf) const {
  const Impl& r = *impl_;
  // Read on its own: a stream() running beside it keeps none of these.
  const std::size_t length = chunk_length(r.file_size, counter);
  if (auto reason = open_precondition(length, r.key.size())) {
    throw Error(fmt::format("Decryption error (chunk {}): {}", counter, *reason));
  }
  const std::span<std::uint8_t> sealed = buf.first(length);
  read_chunk(r.in.get(), counter, sealed);
  const std::span<const std::uint8_t> plain = open_sealed(r.key.span(), r.first, counter, sealed);
  const std::uint64_t start = (counter - 1) * kChunkSize;
  const std::uint64_t left = impl_->plain_size > start ? impl_->plain_size - start : 0;
  return plain.first(static_cast<std::size_t>(std::min<std::uint64_t>(plain.size(), left)));
}

namespace {

// One chunk on its way through PlainReader::stream(): read and hashed in
// turn, opened beside the others, handed out in turn.
struct StreamedChunk {
  WipedBuffer buf{kSealedChunkSize};
  std::span<const std::uint8_t> plain;
};

constexpr unsigned kStreamThreads = 3;
constexpr std::size_t kStreamWindow = 8;

}  // namespace

void PlainReader::stream(const ChunkSink& each, const BytesSink& container_bytes,
                         std::uint64_t& hashed) {
  Impl& r = *impl_;
  const std::uint64_t chunks = chunk_count(r.plain_size);
  hashed = 0;
  const auto hash = [&](std::span<const std::uint8_t> bytes) {
    container_bytes(bytes);
    hashed += bytes.size();
  };
  std::uint64_t at = kHeaderSize;  // where the next unread byte is
  bool read_failed = false;        // nothing more is read for the checksum
  std::exception_ptr failure;
  try {
    hash(r.header);
    using Pipeline = util::OrderedPipeline<StreamedChunk>;
    Pipeline pipeline(
        {.count = static_cast<std::size_t>(chunks), .window = kStreamWindow, .threads = kStreamThreads},
        {{util::StepOrder::kInOrder,
          [&](std::size_t k, StreamedChunk& c) {
            const std::uint64_t counter = k + 1;
            const std::size_t length = chunk_length(r.file_size, counter);
            if (length > 0) {
              const auto sealed = std::span(c.buf.bytes).first(length);
              try {
                r.take_sealed(counter, sealed);
                hash(sealed);
              } catch (...) {
                read_failed = true;
                throw;
              }
              at += length;
            }
            // The file ends within this chunk: nothing after it is handed out.
            if (auto reason = open_precondition(length, r.key.size())) {
              throw Error(fmt::format("Decryption error (chunk {}): {}", counter, *reason));
            }
            return true;
          }},
         {util::StepOrder::kAnyOrder, [&](std::size_t k, StreamedChunk& c) {
            const std::uint64_t counter = k + 1;
            c.plain = open_sealed(r.key.span(), r.first, counter,
                                  std::span(c.buf.bytes).first(chunk_length(r.file_size, counter)));
            return true;
          }}});
    for (std::uint64_t counter = 1; counter <= chunks; ++counter) {
      const StreamedChunk* c = pipeline.next();
      each((counter - 1) * std::uint64_t{kChunkSize}, c->plain);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The rest of the file, for the checksum: after the last chunk the header
  // calls for, or after the chunk that did not open.
  if (!read_failed) {
    try {
      WipedBuffer spare(kSealedChunkSize);
      while (at < r.file_size) {
        const std::size_t n = util::read_full_at(r.in.get(), spare.bytes, at);
        if (n == 0) break;
        hash(std::span(spare.bytes).first(n));
        at += n;
      }
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  {
    std::lock_guard lock(r.ahead_mutex);
    r.streamed_to = 0;
    r.ahead.clear();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorbix::crypto::vault
