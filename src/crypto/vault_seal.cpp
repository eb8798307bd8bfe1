// Sealing a container: encrypt(), and SealAsWritten for a plain file that
// is still being written.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "crypto/secretbox.hpp"
#include "crypto/vault.hpp"
#include "crypto/vault_format.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/ordered_pipeline.hpp"

namespace vorbix::crypto::vault {

namespace {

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
                                              util::AtomicFile& out, Md5* md5) {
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

  util::Fd in = util::open_read(input);
  if (!in) throw_last_os_error();
  // Written beside the output and put in its place only when complete.
  util::AtomicFile out(output);

  struct stat st{};
  if (::fstat(in.get(), &st) != 0) throw_last_os_error();
  const auto plain_size = static_cast<std::uint64_t>(st.st_size);

  const auto header = container_header(plain_size, nonce);
  out.write(header);
  if (container_md5) container_md5->update(header.data(), header.size());

  // The input is read to its end, whatever its size was at the start.
  std::vector<SealingPipeline::Step> steps = seal_steps(key, nonce, out, container_md5);
  steps.insert(steps.begin(), {util::StepOrder::kInOrder, [&](std::size_t, SealedChunk& c) {
                                 c.n = util::read_full(in.get(), c.plain());
                                 return c.n > 0;
                               }});
  const std::uint64_t total = counter_total(plain_size);
  ui::Task progress = report.task(std::string(ui::steps::kSealing), "", true, 0, plain_size);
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
    in_ = util::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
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
    if (util::read_full_at(in_.get(), c.plain().first(c.n), offset) != c.n) {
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
    const std::uint64_t total = counter_total(size_);
    const std::uint64_t chunks = chunk_count(size_);
    // Once a chunk has failed, the chunks before it are still sealed and
    // counted: the counter stops at the failed one, as encrypt()'s does.
    std::exception_ptr failure;
    bool ended = false;
    for (std::uint64_t counter = 1;; ++counter) {
      report.progress(fmt::format("{} of {}MB\r", counter, total));
      if (counter > chunks) break;
      std::unique_lock lock(mutex_);
      if (!ended) changed_.wait(lock, [&] { return sealed_ >= counter || failed_; });
      if (sealed_ < counter && !ended) {
        lock.unlock();
        try {
          pipeline_->wait();
        } catch (...) {
          failure = std::current_exception();
        }
        ended = true;
        lock.lock();
      }
      // Chunks are sealed in turn: one not sealed failed.
      if (sealed_ < counter && failure) std::rethrow_exception(failure);
    }
    pipeline_->wait();
    progress_.end();
    out_.commit();
    return std::move(key_);
  }

  const std::uint64_t size_;
  SecretBytes key_;
  Nonce nonce_{};
  util::AtomicFile out_;
  Md5* const md5_;
  util::Fd in_;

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
  impl_->progress_ = report.task(std::string(ui::steps::kSealing), "", true, 0, impl_->size_);
}
void SealAsWritten::begin(int fd) { impl_->begin(fd); }
void SealAsWritten::settled(std::uint64_t bytes) { impl_->settled(bytes); }
SecretBytes SealAsWritten::finish(ui::Reporter& report) { return impl_->finish(report); }

}  // namespace vorbix::crypto::vault
