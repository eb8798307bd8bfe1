#include "crypto/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "crypto/secretbox.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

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

// Adds one to the nonce read as a 192-bit big-endian number (byte 23 is the
// least significant), wrapping at 2^192. sodium_increment counts the other way.
void increment(Nonce& nonce) noexcept {
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) break;
  }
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

// The nonce `steps` chunks after `nonce`, counted as increment() does.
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

// The chunks a decryption of a container of `file_size` bytes goes through:
// until the plain bytes reach the size field, or up to and including the
// first one that cannot be opened at all (too short, or a key of the wrong
// size). `opened` counts the chunks before such a one: all when there is none.
struct ChunkPlan {
  std::uint64_t chunks = 0;
  std::uint64_t opened = 0;
};

ChunkPlan plan_chunks(std::uint64_t file_size, std::uint64_t plain_size, std::size_t key_len) {
  ChunkPlan plan;
  for (std::uint64_t written = 0; written < plain_size;) {
    const std::size_t length = chunk_length(file_size, ++plan.chunks);
    if (open_precondition(length, key_len)) break;
    ++plan.opened;
    written += length - kMacSize;
  }
  return plan;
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

// Reads sealed chunk `counter` from the container `in` into `buf` and opens
// it there; returns its plain bytes, at the start of `buf`.
std::span<const std::uint8_t> open_chunk(std::span<const std::uint8_t> key, int in,
                                         const Nonce& first, std::uint64_t file_size,
                                         std::uint64_t counter, std::span<std::uint8_t> buf) {
  const std::span<std::uint8_t> sealed = buf.first(chunk_length(file_size, counter));
  if (fs::read_full_at(in, sealed, chunk_offset(counter)) != sealed.size()) {
    throw Error(fmt::format(
        "Decryption error (chunk {}): the container became shorter while it was read", counter));
  }
  return open_sealed(key, first, counter, sealed);
}

// Opens chunks 1 to `opened` of a container on worker threads, each chunk
// read, opened and written at its place by one of them, while the calling
// thread takes the outcomes in order with wait_for(). The workers stay at
// most a few chunks ahead of the caller, and take no further chunk once one
// has failed or the opener goes.
class ChunkOpener {
 public:
  ChunkOpener(std::span<const std::uint8_t> key, int in, const Nonce& first,
              std::uint64_t file_size, std::uint64_t opened, fs::AtomicFile& out)
      : key_(key), in_(in), first_(first), file_size_(file_size), opened_(opened), out_(out) {}

  ~ChunkOpener() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    slot_freed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  ChunkOpener(const ChunkOpener&) = delete;
  ChunkOpener& operator=(const ChunkOpener&) = delete;

  void start() {
    for (std::size_t i = 0; i < kWorkers; ++i) {
      threads_.emplace_back([this, i] {
        work(std::span(buffers_.bytes).subspan(i * kSealedChunkSize, kSealedChunkSize));
      });
    }
  }

  // Waits until chunk `counter` has been written; throws what made it fail.
  // Called for every chunk in order.
  void wait_for(std::uint64_t counter) {
    std::exception_ptr failure;
    {
      std::unique_lock lock(mutex_);
      Slot& slot = slots_[counter % kWindow];
      chunk_done_.wait(lock, [&] { return slot.done; });
      failure = std::exchange(slot.failure, nullptr);
      slot.done = false;
      waited_ = counter;
    }
    slot_freed_.notify_all();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  static constexpr std::size_t kWorkers = 2;
  // Chunks that may be in work or done but not yet waited for.
  static constexpr std::uint64_t kWindow = 2 * kWorkers;

  struct Slot {
    bool done = false;
    std::exception_ptr failure;
  };

  void work(std::span<std::uint8_t> buf) {
    for (std::uint64_t counter; take(counter);) {
      std::exception_ptr failure;
      try {
        const auto plain = open_chunk(key_, in_, first_, file_size_, counter, buf);
        // The kernel lets one write into a file at a time, and a second
        // writer spins while it waits; taking turns here instead leaves the
        // other thread's time for opening its chunk.
        std::lock_guard turn(write_mutex_);
        out_.write_at((counter - 1) * std::uint64_t{kChunkSize}, plain);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[counter % kWindow];
        slot.done = true;
        slot.failure = failure;
        if (failure) stopped_ = true;
      }
      chunk_done_.notify_all();
    }
  }

  // The next chunk to work on, once its slot is free; false when there is
  // none left or the work has stopped.
  bool take(std::uint64_t& counter) {
    std::unique_lock lock(mutex_);
    slot_freed_.wait(lock,
                     [&] { return stopped_ || next_ > opened_ || next_ <= waited_ + kWindow; });
    if (stopped_ || next_ > opened_) return false;
    counter = next_++;
    return true;
  }

  const std::span<const std::uint8_t> key_;
  const int in_;
  const Nonce first_;
  const std::uint64_t file_size_;
  const std::uint64_t opened_;
  fs::AtomicFile& out_;
  WipedBuffer buffers_{kWorkers * kSealedChunkSize};

  std::mutex write_mutex_;  // held for each write into out_

  std::mutex mutex_;
  std::condition_variable chunk_done_;
  std::condition_variable slot_freed_;
  // Chunk c's outcome is in slots_[c % kWindow] until it is waited for.
  std::array<Slot, kWindow> slots_;
  std::uint64_t next_ = 1;    // the next chunk to take
  std::uint64_t waited_ = 0;  // the last chunk waited for
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// Reads the chunks one after the other from `in`, which may be a pipe, and
// writes them to `out` in turn.
void open_chunks_in_turn(std::span<const std::uint8_t> key, int in, const Nonce& first,
                         std::uint64_t plain_size, fs::AtomicFile& out, ui::Reporter& report,
                         ui::Task& progress) {
  Nonce nonce = first;
  const std::uint64_t total = plain_size / kChunkSize + 1;
  WipedBuffer buf(kSealedChunkSize);
  const std::span<std::uint8_t> sealed(buf.bytes);
  std::uint64_t written = 0;
  for (std::uint64_t counter = 1; written < plain_size; ++counter) {
    report.progress(fmt::format("\r{} of {}MB  \b\b", counter, total));

    // Gather one sealed chunk: a full buffer, or what came before the end of
    // the input. A pipe hands out what its writer has put in so far (64 KiB
    // at a time or less), so the reads it takes are bounded only by the
    // chunk's size; a chunk that the end of the input cuts short is marked.
    const std::size_t filled = fs::read_full(in, sealed);
    if (filled < sealed.size()) report.marker("*");

    if (auto reason = open_precondition(filled, key.size())) {
      throw Error(fmt::format("Decryption error (chunk {}): {}", counter, *reason));
    }
    // Opened in place: the plain bytes land at the start of the buffer.
    const std::size_t plain_len = open_with(key, nonce, counter, sealed.first(filled)).size();
    out.write(sealed.first(plain_len));
    written += plain_len;
    progress.add(0, plain_len);
    increment(nonce);
  }
}

// The same for a container that is a regular file of `file_size` bytes and
// an output with positions: the chunks follow from the size, so they are
// opened on worker threads while this thread reports them in order, with
// the progress, markers and the first failure exactly as in turn.
void open_chunks_in_parallel(std::span<const std::uint8_t> key, int in, const Nonce& first,
                             std::uint64_t plain_size, std::uint64_t file_size,
                             fs::AtomicFile& out, ui::Reporter& report, ui::Task& progress) {
  const std::uint64_t total = plain_size / kChunkSize + 1;
  const ChunkPlan plan = plan_chunks(file_size, plain_size, key.size());
  ChunkOpener opener(key, in, first, file_size, plan.opened, out);
  opener.start();
  for (std::uint64_t counter = 1; counter <= plan.chunks; ++counter) {
    report.progress(fmt::format("\r{} of {}MB  \b\b", counter, total));
    const std::size_t length = chunk_length(file_size, counter);
    // Reading in turn would have met the end of the input in this chunk.
    if (length < kSealedChunkSize) {
      report.marker("*");
    }
    if (auto reason = open_precondition(length, key.size())) {
      throw Error(fmt::format("Decryption error (chunk {}): {}", counter, *reason));
    }
    opener.wait_for(counter);
    progress.add(0, length - kMacSize);
  }
}

// Feeds the chunks of a container to its checksum on a thread of its own,
// in the order they are handed over, while the caller seals the next ones.
// The caller fills buffer free_buffer() and hands it over; the buffer comes
// back once it has been fed. Dropped unfinished (a failure), the thread is
// stopped and joined before the buffers can go.
class ChecksumBehind {
 public:
  static constexpr std::size_t kBuffers = 3;

  explicit ChecksumBehind(Md5& md5) : md5_(md5), thread_([this] { feed(); }) {}
  ~ChecksumBehind() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ChecksumBehind(const ChecksumBehind&) = delete;
  ChecksumBehind& operator=(const ChecksumBehind&) = delete;

  // A buffer that is not waiting to be fed; waits for one if need be.
  std::size_t free_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kBuffers; });
    return (first_ + queue_.size()) % kBuffers;
  }

  // Hands over the filled part of the buffer free_buffer() gave last.
  void hand_over(std::span<const std::uint8_t> bytes) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(bytes);
    }
    changed_.notify_all();
  }

  // Waits until everything handed over has been fed.
  void finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty(); });
  }

 private:
  void feed() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      const std::span<const std::uint8_t> bytes = queue_.front();
      lock.unlock();
      md5_.update(bytes.data(), bytes.size());
      lock.lock();
      queue_.pop_front();
      first_ = (first_ + 1) % kBuffers;
      changed_.notify_all();
    }
  }

  Md5& md5_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::span<const std::uint8_t>> queue_;  // handed over, not yet fed
  std::size_t first_ = 0;                            // the buffer of queue_.front()
  bool stopped_ = false;
  std::thread thread_;
};

// The container's header: the plain size (8 bytes, little-endian) and the
// first chunk's nonce.
std::array<std::uint8_t, kHeaderSize> container_header(std::uint64_t plain_size, const Nonce& nonce) {
  std::array<std::uint8_t, kHeaderSize> header{};
  for (std::size_t i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(plain_size >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), header.begin() + 8);
  return header;
}

// Seals the `n` plain bytes that stand behind the authenticator's place in
// `sealed` (in place, authenticator first), writes the sealed chunk, hands
// it to the checksum when there is one, and steps the nonce on.
void seal_chunk(std::span<std::uint8_t> sealed, std::size_t n, Nonce& nonce,
                const SecretBytes& key, std::uint64_t counter, fs::AtomicFile& out,
                ChecksumBehind* behind) {
  if (!secretbox::seal_in_place(sealed.first(n + kMacSize), nonce,
                                key.span().first<kKeySize>())) {
    throw Error(fmt::format("Encryption error (chunk {}): sealing failed", counter));
  }
  out.write(sealed.first(n + kMacSize));
  if (behind) behind->hand_over(sealed.first(n + kMacSize));
  increment(nonce);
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

  // The plain chunk is read behind the authenticator's place and sealed in
  // place, giving the authenticator-first layout. With a checksum to take,
  // the sealed chunks are handed to a thread that feeds them to it while the
  // next ones are read and sealed: a few buffers take turns.
  // The buffers outlive the thread that reads them (declared before it).
  WipedBuffer buffers(ChecksumBehind::kBuffers * kSealedChunkSize);
  std::optional<ChecksumBehind> behind;
  if (container_md5) behind.emplace(*container_md5);
  const std::uint64_t total = plain_size / kChunkSize + 1;
  ui::Task progress = report.task("sealing", "", true, 0, plain_size);
  for (std::uint64_t counter = 1;; ++counter) {
    report.progress(fmt::format("{} of {}MB\r", counter, total));
    const std::size_t slot = behind ? behind->free_buffer() : 0;
    const std::span<std::uint8_t> sealed(buffers.bytes.data() + slot * kSealedChunkSize,
                                         kSealedChunkSize);
    const std::span<std::uint8_t> plain = sealed.subspan(kMacSize);
    const std::size_t n = fs::read_full(in.get(), plain);
    if (n == 0) break;
    seal_chunk(sealed, n, nonce, key, counter, out, behind ? &*behind : nullptr);
    progress.add(0, n);
  }
  if (behind) behind->finish();
  out.commit();
  return key;
}

struct SealAsWritten::Impl {
  Impl(const std::string& output, std::uint64_t size, Md5* md5)
      : size_(size), key_(kKeySize), out_(output) {
    ensure_sodium();
    randombytes_buf(key_.data(), key_.size());
    randombytes_buf(nonce_.data(), nonce_.size());
    const auto header = container_header(size, nonce_);
    out_.write(header);
    if (md5) {
      md5->update(header.data(), header.size());
      behind_.emplace(*md5);
    }
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void begin(int fd) {
    in_ = fs::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!in_) throw_last_os_error();
    thread_ = std::thread([this] { run(); });
  }

  void settled(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      settled_ = std::max(settled_, bytes);
    }
    changed_.notify_all();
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
    const std::uint64_t chunks = (size_ + kChunkSize - 1) / kChunkSize;
    for (std::uint64_t counter = 1;; ++counter) {
      report.progress(fmt::format("{} of {}MB\r", counter, total));
      if (counter > chunks) break;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return sealed_ >= counter || failure_; });
      // Chunks are sealed in turn: one not sealed failed.
      if (sealed_ < counter) std::rethrow_exception(failure_);
    }
    thread_.join();
    progress_.end();
    if (behind_) behind_->finish();
    out_.commit();
    return std::move(key_);
  }

  void run() {
    std::uint64_t offset = 0;
    for (std::uint64_t counter = 1; offset < size_; ++counter) {
      std::uint64_t ready = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stopped_ || finishing_ || std::min(settled_, size_) - offset >= kChunkSize;
        });
        if (stopped_) return;
        ready = finishing_ ? size_ : std::min(settled_, size_);
      }
      try {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, ready - offset));
        const std::size_t slot = behind_ ? behind_->free_buffer() : 0;
        const std::span<std::uint8_t> sealed(buf_.bytes.data() + slot * kSealedChunkSize,
                                             kSealedChunkSize);
        const std::span<std::uint8_t> plain = sealed.subspan(kMacSize, n);
        if (fs::read_full_at(in_.get(), plain, offset) != n) {
          throw Error(fmt::format(
              "Encryption error (chunk {}): the input became shorter while it was read", counter));
        }
        seal_chunk(sealed, n, nonce_, key_, counter, out_, behind_ ? &*behind_ : nullptr);
        offset += n;
        progress_.add(0, n);
      } catch (...) {
        {
          std::lock_guard lock(mutex_);
          failure_ = std::current_exception();
        }
        changed_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mutex_);
        sealed_ = counter;
      }
      changed_.notify_all();
    }
  }

  const std::uint64_t size_;
  SecretBytes key_;
  Nonce nonce_{};
  fs::AtomicFile out_;
  // The chunks are sealed in these, and read from them by the checksum's
  // thread, which goes first.
  WipedBuffer buf_{ChecksumBehind::kBuffers * kSealedChunkSize};
  std::optional<ChecksumBehind> behind_;
  fs::Fd in_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t settled_ = 0;  // bytes of the input that are final
  std::uint64_t sealed_ = 0;   // chunks sealed and written
  bool finishing_ = false;     // the input is complete at size_
  bool stopped_ = false;       // called off
  std::exception_ptr failure_;
  ui::Task progress_;  // counted by the sealing thread
  std::thread thread_;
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
  if (regular && !out.direct()) {
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    open_chunks_in_parallel(key, in.get(), nonce, plain_size, file_size, out, report, progress);
  } else {
    open_chunks_in_turn(key, in.get(), nonce, plain_size, out, report, progress);
  }
  progress.end();
  report.progress("\n");
  out.commit();
}

}  // namespace vorbix::crypto::vault

namespace vorbix::crypto::vault {

namespace {

std::uint64_t chunk_count(std::uint64_t plain_size) noexcept {
  return plain_size / kChunkSize + (plain_size % kChunkSize != 0 ? 1 : 0);
}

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

// The error of a chunk the container no longer holds whole.
[[noreturn]] void chunk_cut(std::uint64_t counter) {
  throw Error(fmt::format("Decryption error (chunk {}): the container became shorter while it was read",
                          counter));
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

void PlainReader::stream(const ChunkSink& each, const BytesSink& container_bytes,
                         std::uint64_t& hashed) {
  Impl& r = *impl_;
  const std::uint64_t chunks = chunk_count(r.plain_size);
  // Chunks in flight: read and hashed, opened, or being handed out.
  constexpr std::size_t kSlots = 8;
  constexpr unsigned kWorkers = 2;
  struct Slot {
    WipedBuffer buf{kSealedChunkSize};
    std::span<const std::uint8_t> plain;
    std::exception_ptr failure;
    bool read = false, opened = false;
  };
  std::vector<Slot> slots(kSlots);
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t read_to = 0;     // chunks read (and hashed)
  std::uint64_t opening = 0;     // chunks taken by the workers
  std::uint64_t handed = 0;      // chunks handed out and their slots free
  bool stopped = false;          // a chunk failed or the caller went: open no more
  std::exception_ptr read_failure;
  hashed = 0;

  const auto hash = [&](std::span<const std::uint8_t> bytes) {
    container_bytes(bytes);
    hashed += bytes.size();
  };
  // Reads the file front to back and hashes it; the chunks go to the slots
  // while any are wanted.
  const auto reader = [&] {
    try {
      hash(r.header);
      std::uint64_t at = kHeaderSize;  // where the next unread byte is
      WipedBuffer spare(kSealedChunkSize);
      for (std::uint64_t counter = 1; counter <= chunks; ++counter) {
        const std::size_t length = chunk_length(r.file_size, counter);
        Slot* slot = nullptr;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stopped || counter - handed <= kSlots; });
          if (!stopped) slot = &slots[counter % kSlots];
        }
        std::exception_ptr failure;
        std::span<std::uint8_t> sealed = (slot ? slot->buf.bytes : spare.bytes);
        sealed = sealed.first(length);
        if (auto reason = open_precondition(length, r.key.size())) {
          failure = std::make_exception_ptr(
              Error(fmt::format("Decryption error (chunk {}): {}", counter, *reason)));
        }
        if (length > 0) {
          r.take_sealed(counter, sealed);
          hash(sealed);
          at += length;
        }
        {
          std::lock_guard lock(mutex);
          if (slot) {
            slot->failure = failure;
            slot->read = true;
            slot->opened = failure != nullptr;
          }
          read_to = counter;
        }
        changed.notify_all();
        // The file ends within this chunk: nothing after it is handed out.
        if (failure) break;
      }
      // What follows the last chunk the header calls for.
      while (at < r.file_size) {
        const std::size_t n = fs::read_full_at(r.in.get(), spare.bytes, at);
        if (n == 0) break;
        hash(std::span(spare.bytes).first(n));
        at += n;
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      read_failure = std::current_exception();
      read_to = chunks;
      stopped = true;
    }
    {
      std::lock_guard lock(r.ahead_mutex);
      r.streamed_to = 0;
      r.ahead.clear();
    }
    changed.notify_all();
  };
  const auto worker = [&] {
    for (;;) {
      Slot* slot = nullptr;
      std::uint64_t counter = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopped || opening >= chunks || opening < read_to; });
        if (stopped || opening >= chunks) return;
        counter = ++opening;
        slot = &slots[counter % kSlots];
        if (slot->opened) continue;  // refused before it was read
      }
      std::exception_ptr failure;
      std::span<const std::uint8_t> plain;
      try {
        plain = open_sealed(r.key.span(), r.first, counter,
                            std::span(slot->buf.bytes).first(chunk_length(r.file_size, counter)));
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        slot->plain = plain;
        slot->failure = failure;
        slot->opened = true;
      }
      changed.notify_all();
    }
  };

  std::thread reading(reader);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < kWorkers; ++i) workers.emplace_back(worker);
  std::exception_ptr failure;
  try {
    for (std::uint64_t counter = 1; counter <= chunks; ++counter) {
      Slot* slot = &slots[counter % kSlots];
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return (slot->read && slot->opened) || read_failure; });
        if (!(slot->read && slot->opened)) break;
        failure = slot->failure;
      }
      if (failure) break;
      each((counter - 1) * std::uint64_t{kChunkSize}, slot->plain);
      {
        std::lock_guard lock(mutex);
        slot->read = slot->opened = false;
        slot->plain = {};
        handed = counter;
      }
      changed.notify_all();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex);
    stopped = true;
  }
  changed.notify_all();
  reading.join();
  for (auto& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
  if (read_failure) std::rethrow_exception(read_failure);
}

}  // namespace vorbix::crypto::vault
