#include "crypto/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "crypto/secretbox.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/ordered_pipeline.hpp"

namespace vorbix::crypto::vault {

namespace {

static_assert(crypto_secretbox_MACBYTES == kSealedChunkSize - kChunkSize);
static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_NONCEBYTES == 24);

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacSize = crypto_secretbox_MACBYTES;

using Nonce = std::array<std::uint8_t, kNonceSize>;

void ensure_sodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw Error("libsodium kon niet worden gestart");
}

// Why a gathered chunk cannot be opened before its authenticator is checked,
// in the secret box layer's order of checks.
std::optional<std::string> open_precondition(std::size_t cipher_len, std::size_t key_len) {
  if (cipher_len <= kMacSize) {
    return fmt::format(
        "Cipher array c should have at least {} elements (bytes) in it, but is only {} elements "
        "long.",
        kMacSize + 1, cipher_len);
  }
  if (key_len != kKeySize) {
    return fmt::format(
        "Key array k should have {} elements (bytes) in it, but it is {} elements long.", kKeySize,
        key_len);
  }
  return std::nullopt;
}

// Zeroes a buffer that held plain data when it goes.
struct WipedBuffer {
  explicit WipedBuffer(std::size_t size) : bytes(size, 0) {}
  ~WipedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
  std::vector<std::uint8_t> bytes;
};

// The nonce `steps` chunks after `nonce`: the nonce is a 192-bit big-endian
// number (byte 23 is the least significant), wrapping at 2^192;
// sodium_increment counts the other way.
Nonce advanced(Nonce nonce, std::uint64_t steps) noexcept {
  unsigned carry = 0;
  for (std::size_t i = nonce.size(); i-- > 0 && (steps != 0 || carry != 0);) {
    const unsigned sum = nonce[i] + static_cast<unsigned>(steps & 0xff) + carry;
    nonce[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    steps >>= 8;
  }
  return nonce;
}

// The chunks of a plain file of `plain_size` bytes: all full but the last.
std::uint64_t chunk_count(std::uint64_t plain_size) noexcept {
  return plain_size / kChunkSize + (plain_size % kChunkSize != 0 ? 1 : 0);
}

// Where sealed chunk `counter` (counted from 1) starts in the container, and
// how many of its bytes a container of `file_size` bytes holds: a full
// sealed chunk, the rest of the file, or none.
std::uint64_t chunk_offset(std::uint64_t counter) noexcept {
  return kHeaderSize + (counter - 1) * std::uint64_t{kSealedChunkSize};
}

std::size_t chunk_length(std::uint64_t file_size, std::uint64_t counter) noexcept {
  const std::uint64_t start = chunk_offset(counter);
  if (start >= file_size) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(file_size - start, kSealedChunkSize));
}

// The error of a chunk the container no longer holds whole.
[[noreturn]] void chunk_cut(std::uint64_t counter) {
  throw Error(fmt::format("Decryption error (chunk {}): the container became shorter while it was read",
                          counter));
}

// Opens sealed chunk `counter` in place with its nonce; returns its plain
// bytes, at the start of `sealed`.
std::span<const std::uint8_t> open_with(std::span<const std::uint8_t> key, const Nonce& nonce,
                                        std::uint64_t counter, std::span<std::uint8_t> sealed) {
  if (!secretbox::open_in_place(sealed, nonce, key.first<kKeySize>())) {
    throw Error(
        fmt::format("Decryption error (chunk {}): Cipher bytes fail verification.", counter));
  }
  return sealed.first(sealed.size() - kMacSize);
}

// The same for a chunk of the container whose first nonce is `first`.
std::span<const std::uint8_t> open_sealed(std::span<const std::uint8_t> key, const Nonce& first,
                                          std::uint64_t counter, std::span<std::uint8_t> sealed) {
  return open_with(key, advanced(first, counter - 1), counter, sealed);
}

// One sealed chunk on its way through decrypt(): gathered in turn, opened
// beside the others, written in turn.
struct OpenedChunk {
  WipedBuffer buf{kSealedChunkSize};
  std::size_t filled = 0;  // the sealed bytes gathered
  bool cut = false;        // the input ended within this chunk
  std::span<const std::uint8_t> plain;
};

// Chunks being opened at once, and in flight in all.
constexpr unsigned kOpeningThreads = 3;
constexpr std::size_t kOpeningWindow = 8;

// Opens the chunks of the container `in` and writes them to `out` in turn,
// until the plain bytes reach the size field. The chunks are gathered in
// turn and opened on a few threads while this one writes and reports them
// in order: the progress, the end-of-input marker and the first failure come
// exactly as when one chunk is done after the other. From a regular file of
// `file_size` bytes a chunk is read at its place, and the file may not
// become shorter meanwhile; from a pipe each one is gathered until it is
// full or the input ends.
void open_chunks(std::span<const std::uint8_t> key, int in, const Nonce& first,
                 std::uint64_t plain_size, std::optional<std::uint64_t> file_size,
                 fs::AtomicFile& out, ui::Reporter& report, ui::Task& progress) {
  const std::uint64_t total = plain_size / kChunkSize + 1;
  // The plain bytes the chunks gathered so far give, if they open: once it
  // reaches the size field, the container has no more chunks to go through.
  std::uint64_t gathered = 0;
  using Pipeline = util::OrderedPipeline<OpenedChunk>;
  Pipeline pipeline(
      {.window = kOpeningWindow, .threads = kOpeningThreads},
      {{util::StepOrder::kInOrder,
        [&](std::size_t k, OpenedChunk& c) {
          if (gathered >= plain_size) return false;
          const std::uint64_t counter = k + 1;
          c.cut = false;
          if (file_size) {
            c.filled = chunk_length(*file_size, counter);
            c.cut = c.filled < kSealedChunkSize;
            const auto sealed = std::span(c.buf.bytes).first(c.filled);
            if (fs::read_full_at(in, sealed, chunk_offset(counter)) != sealed.size()) chunk_cut(counter);
          } else {
            c.filled = fs::read_full(in, c.buf.bytes);
            c.cut = c.filled < kSealedChunkSize;
          }
          if (c.filled > kMacSize) gathered += c.filled - kMacSize;
          return true;
        }},
       {util::StepOrder::kAnyOrder, [&](std::size_t k, OpenedChunk& c) {
          const std::uint64_t counter = k + 1;
          if (auto reason = open_precondition(c.filled, key.size())) {
            throw Error(fmt::format("Decryption error (chunk {}): {}", counter, *reason));
          }
          c.plain = open_sealed(key, first, counter, std::span(c.buf.bytes).first(c.filled));
          return true;
        }}});
  std::uint64_t written = 0;
  for (std::uint64_t counter = 1; written < plain_size; ++counter) {
    report.progress(fmt::format("\r{} of {}MB  \b\b", counter, total));
    std::exception_ptr failure;
    const OpenedChunk* chunk = pipeline.next(failure);
    if (chunk == nullptr) break;
    if (chunk->cut) report.marker("*");
    if (failure) std::rethrow_exception(failure);
    out.write(chunk->plain);
    written += chunk->plain.size();
    progress.add(0, chunk->plain.size());
  }
}

// The container's header: the plain size (8 bytes, little-endian) and the
// first chunk's nonce.
std::array<std::uint8_t, kHeaderSize> container_header(std::uint64_t plain_size, const Nonce& nonce) {
  std::array<std::uint8_t, kHeaderSize> header{};
  for (std::size_t i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(plain_size >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), header.begin() + 8);
  return header;
}

// One chunk on its way through sealing: read in turn behind the
// authenticator's place, sealed there beside the others, then written and
// fed to the checksum in turn.
struct SealedChunk {
  WipedBuffer buf{kSealedChunkSize};
  std::size_t n = 0;  // the plain bytes
  std::span<std::uint8_t> plain() { return std::span(buf.bytes).subspan(kMacSize); }
  std::span<const std::uint8_t> sealed() const { return std::span(buf.bytes).first(n + kMacSize); }
};

constexpr unsigned kSealingThreads = 4;
constexpr std::size_t kSealingWindow = 8;

using SealingPipeline = util::OrderedPipeline<SealedChunk>;

// The steps after a chunk has been read: sealed with its nonce (the first
// one plus its number), written, and fed to the checksum when there is one.
// `after_all` runs last, in turn.
std::vector<SealingPipeline::Step> seal_steps(const SecretBytes& key, const Nonce& first,
                                              fs::AtomicFile& out, Md5* md5) {
  std::vector<SealingPipeline::Step> steps;
  steps.push_back({util::StepOrder::kAnyOrder, [&key, first](std::size_t k, SealedChunk& c) {
                     const Nonce nonce = advanced(first, k);
                     if (!secretbox::seal_in_place(std::span(c.buf.bytes).first(c.n + kMacSize), nonce,
                                                   key.span().first<kKeySize>())) {
                       throw Error(fmt::format("Encryption error (chunk {}): sealing failed", k + 1));
                     }
                     return true;
                   }});
  steps.push_back({util::StepOrder::kInOrder, [&out](std::size_t, SealedChunk& c) {
                     out.write(c.sealed());
                     return true;
                   }});
  if (md5) {
    steps.push_back({util::StepOrder::kInOrder, [md5](std::size_t, SealedChunk& c) {
                       const auto sealed = c.sealed();
                       md5->update(sealed.data(), sealed.size());
                       return true;
                     }});
  }
  return steps;
}

}  // namespace

SecretBytes encrypt(const std::string& input, const std::string& output, ui::Reporter& report,
                    Md5* container_md5) {
  ensure_sodium();
  SecretBytes key(kKeySize);
  randombytes_buf(key.data(), key.size());
  Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());

  fs::Fd in = fs::open_read(input);
  if (!in) throw_last_os_error();
  // Written beside the output and put in its place only when complete.
  fs::AtomicFile out(output);

  struct stat st{};
  if (::fstat(in.get(), &st) != 0) throw_last_os_error();
  const auto plain_size = static_cast<std::uint64_t>(st.st_size);

  const auto header = container_header(plain_size, nonce);
  out.write(header);
  if (container_md5) container_md5->update(header.data(), header.size());

  // The input is read to its end, whatever its size was at the start.
  std::vector<SealingPipeline::Step> steps = seal_steps(key, nonce, out, container_md5);
  steps.insert(steps.begin(), {util::StepOrder::kInOrder, [&](std::size_t, SealedChunk& c) {
                                 c.n = fs::read_full(in.get(), c.plain());
                                 return c.n > 0;
                               }});
  const std::uint64_t total = plain_size / kChunkSize + 1;
  ui::Task progress = report.task("sealing", "", true, 0, plain_size);
  {
    SealingPipeline pipeline({.window = kSealingWindow, .threads = kSealingThreads}, std::move(steps));
    for (std::uint64_t counter = 1;; ++counter) {
      report.progress(fmt::format("{} of {}MB\r", counter, total));
      const SealedChunk* chunk = pipeline.next();
      if (chunk == nullptr) break;
      progress.add(0, chunk->n);
    }
  }
  out.commit();
  return key;
}

struct SealAsWritten::Impl {
  Impl(const std::string& output, std::uint64_t size, Md5* md5)
      : size_(size), key_(kKeySize), out_(output), md5_(md5) {
    ensure_sodium();
    randombytes_buf(key_.data(), key_.size());
    randombytes_buf(nonce_.data(), nonce_.size());
    const auto header = container_header(size, nonce_);
    out_.write(header);
    if (md5) md5->update(header.data(), header.size());
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    pipeline_.reset();
  }

  void begin(int fd) {
    in_ = fs::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!in_) throw_last_os_error();
    std::vector<SealingPipeline::Step> steps = seal_steps(key_, nonce_, out_, md5_);
    steps.insert(steps.begin(), {util::StepOrder::kInOrder, [this](std::size_t k, SealedChunk& c) {
                                   return read(k, c);
                                 }});
    steps.push_back({util::StepOrder::kInOrder, [this](std::size_t k, SealedChunk& c) {
                       progress_.add(0, c.n);
                       {
                         std::lock_guard lock(mutex_);
                         sealed_ = k + 1;
                       }
                       changed_.notify_all();
                       return true;
                     }});
    // A step that fails wakes finish(), which then takes the first failure.
    for (auto& step : steps) {
      step.run = [this, run = std::move(step.run)](std::size_t k, SealedChunk& c) {
        try {
          return run(k, c);
        } catch (...) {
          {
            std::lock_guard lock(mutex_);
            failed_ = true;
          }
          changed_.notify_all();
          throw;
        }
      };
    }
    pipeline_.emplace(SealingPipeline::Options{.count = static_cast<std::size_t>(chunk_count(size_)),
                                               .window = kSealingWindow,
                                               .threads = kSealingThreads,
                                               .delivery = util::Delivery::kNone},
                      std::move(steps));
  }

  void settled(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      settled_ = std::max(settled_, bytes);
    }
    changed_.notify_all();
  }

  // Reads chunk k once its bytes are final; false when called off.
  bool read(std::size_t k, SealedChunk& c) {
    const std::uint64_t offset = k * std::uint64_t{kChunkSize};
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopped_ || finishing_ || std::min(settled_, size_) - offset >= kChunkSize;
      });
      if (stopped_) return false;
    }
    c.n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, size_ - offset));
    if (fs::read_full_at(in_.get(), c.plain().first(c.n), offset) != c.n) {
      throw Error(fmt::format(
          "Encryption error (chunk {}): the input became shorter while it was read", k + 1));
    }
    return true;
  }

  SecretBytes finish(ui::Reporter& report) {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    changed_.notify_all();
    // The counter as encrypt() gives it: one line before each chunk, and
    // one more for the read that finds the end.
    const std::uint64_t total = size_ / kChunkSize + 1;
    const std::uint64_t chunks = chunk_count(size_);
    for (std::uint64_t counter = 1;; ++counter) {
      report.progress(fmt::format("{} of {}MB\r", counter, total));
      if (counter > chunks) break;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return sealed_ >= counter || failed_; });
      // Chunks are sealed in turn: one not sealed failed.
      if (sealed_ < counter) {
        lock.unlock();
        pipeline_->wait();
      }
    }
    pipeline_->wait();
    progress_.end();
    out_.commit();
    return std::move(key_);
  }

  const std::uint64_t size_;
  SecretBytes key_;
  Nonce nonce_{};
  fs::AtomicFile out_;
  Md5* const md5_;
  fs::Fd in_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t settled_ = 0;  // bytes of the input that are final
  std::uint64_t sealed_ = 0;   // chunks sealed, written and hashed
  bool finishing_ = false;     // the input is complete at size_
  bool stopped_ = false;       // called off
  bool failed_ = false;        // a chunk failed
  ui::Task progress_;          // counted in turn by the pipeline's last step
  std::optional<SealingPipeline> pipeline_;  // last: stopped before the rest goes
};

SealAsWritten::SealAsWritten(const std::string& output, std::uint64_t size, Md5* container_md5)
    : impl_(std::make_unique<Impl>(output, size, container_md5)) {}
SealAsWritten::~SealAsWritten() = default;
bool SealAsWritten::unseen() const noexcept {
  return !impl_->out_.direct() && impl_->out_.temp_path().empty();
}
void SealAsWritten::show_progress(ui::Reporter& report) {
  impl_->progress_ = report.task("sealing", "", true, 0, impl_->size_);
}
void SealAsWritten::begin(int fd) { impl_->begin(fd); }
void SealAsWritten::settled(std::uint64_t bytes) { impl_->settled(bytes); }
SecretBytes SealAsWritten::finish(ui::Reporter& report) { return impl_->finish(report); }

void decrypt(std::span<const std::uint8_t> key, const std::string& input,
             const std::string& output, ui::Reporter& report) {
  ensure_sodium();
  fs::Fd in = fs::open_read(input);
  if (!in) throw_last_os_error();
  // Written beside the output and put in its place only once every chunk has
  // been verified and written; on failure the output path is left untouched.
  fs::AtomicFile out(output);
  struct stat st{};
  const bool regular = ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode);

  std::array<std::uint8_t, kHeaderSize> header{};
  if (fs::read_full(in.get(), header) != header.size()) throw Error("unexpected end of file");
  std::uint64_t plain_size = 0;
  for (std::size_t i = 0; i < 8; ++i) plain_size |= std::uint64_t{header[i]} << (8 * i);
  Nonce nonce;
  std::copy(header.begin() + 8, header.end(), nonce.begin());

  // The header's size is what the container claims; the count stops where
  // the input does.
  ui::Task progress = report.task("ontsleutelen", "", true, 0, plain_size);
  open_chunks(key, in.get(), nonce, plain_size,
              regular ? std::optional(static_cast<std::uint64_t>(st.st_size)) : std::nullopt, out,
              report, progress);
  progress.end();
  report.progress("\n");
  out.commit();
}

}  // namespace vorbix::crypto::vault

namespace vorbix::crypto::vault {

namespace {

// The header of the container open as `fd`: the plain size and the first
// chunk's nonce.
// Reads the container's header into `header`; returns the plain size it
// announces and the first chunk's nonce.
std::pair<std::uint64_t, Nonce> read_header(int fd, std::array<std::uint8_t, kHeaderSize>& header) {
  if (fs::read_full_at(fd, header, 0) != header.size()) throw Error("unexpected end of file");
  std::uint64_t plain_size = 0;
  for (std::size_t i = 0; i < 8; ++i) plain_size |= std::uint64_t{header[i]} << (8 * i);
  Nonce nonce;
  std::copy(header.begin() + 8, header.end(), nonce.begin());
  return {plain_size, nonce};
}

std::pair<std::uint64_t, Nonce> read_header(int fd) {
  std::array<std::uint8_t, kHeaderSize> header{};
  return read_header(fd, header);
}

}  // namespace

std::uint64_t container_size(std::uint64_t plain_size) noexcept {
  return kHeaderSize + plain_size + chunk_count(plain_size) * std::uint64_t{kMacSize};
}

std::uint64_t read_plain_size(const std::string& input) {
  fs::Fd in = fs::open_read(input);
  if (!in) throw_last_os_error();
  return read_header(in.get()).first;
}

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
      : key(std::vector<std::uint8_t>(key_bytes.begin(), key_bytes.end())), in(fs::open_read(input)) {
    ensure_sodium();
    if (!in) throw_last_os_error();
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) throw_last_os_error();
    file_size = static_cast<std::uint64_t>(st.st_size);
    std::tie(plain_size, first) = read_header(in.get(), header);
  }

  // The sealed bytes of chunk `counter` read into `sealed` (its length); kept
  // for a running stream() that has not come this far yet.
  void read_sealed(std::uint64_t counter, std::span<std::uint8_t> sealed) {
    if (fs::read_full_at(in.get(), sealed, chunk_offset(counter)) != sealed.size()) chunk_cut(counter);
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
      if (auto it = ahead.find(counter); it != ahead.end()) {
        if (it->second.size() != sealed.size()) chunk_cut(counter);
        std::copy(it->second.begin(), it->second.end(), sealed.begin());
        ahead.erase(it);
        return;
      }
    }
    if (fs::read_full_at(in.get(), sealed, chunk_offset(counter)) != sealed.size()) chunk_cut(counter);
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
  fs::Fd in;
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
        const std::size_t n = fs::read_full_at(r.in.get(), spare.bytes, at);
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
