#include "crypto/md5_lanes.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/consume.hpp"
#include "crypto/hex.hpp"
#include "crypto/md5_lanes_kernels.hpp"
#include "crypto/openssl_handles.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::crypto {

namespace {

// The compiler's CPU check also asks the operating system whether it saves
// the wider registers.
bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }();
  return has;
}

bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
  }();
  return has;
}

Md5Kernel resolve(Md5Kernel kernel) {
  return kernel == Md5Kernel::kAuto ? best_md5_kernel() : kernel;
}

// Up to this many streams in a thread, the interleaved scalar kernels beat
// a vector whose other lanes idle. Measured with vorbix-bench-md5 (CPU time,
// one core): OpenSSL 650 MB/s, scalar2 1250, scalar4 1300, AVX2 1650 for
// all 8 lanes (about 200 a lane), AVX-512 4100 for all 16 (about 260 a lane).
std::size_t most_scalar_streams() {
  return best_md5_kernel() == Md5Kernel::kAvx2 ? 6 : 4;
}

md5_kernels::Kernel kernel_code(Md5Kernel kernel) {
  switch (kernel) {
    case Md5Kernel::kScalar2:
      return md5_kernels::scalar2;
    case Md5Kernel::kScalar4:
      return md5_kernels::scalar4;
    case Md5Kernel::kAvx512:
      return md5_kernels::avx512;
    default:
      return md5_kernels::avx2;
  }
}

// The MD5 implementation of OpenSSL, looked up once.
const EVP_MD* openssl_md5() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "MD5", nullptr), &EVP_MD_free);
  if (!md) throw Error("MD5 is not available");
  return md.get();
}

// OpenSSL's MD5 of everything the source has.
Md5Digest openssl_digest(Md5Source& source) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), openssl_md5(), nullptr) != 1) {
    throw Error("MD5 is not available");
  }
  for (;;) {
    const std::span<const std::uint8_t> piece = source.next();
    if (piece.empty()) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
  }
  Md5Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return digest;
}

constexpr std::uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// One lane: its stream, the unread part of the source's current piece, and
// a block of its own for the bytes that straddle two pieces and for the
// padded end of the stream.
struct Lane {
  Md5Stream stream;
  bool busy = false;
  // Some of its blocks went through the kernel. A lane that has not started
  // has taken nothing from its source yet.
  bool started = false;
  bool ended = false;    // the source is exhausted and `tail` holds the padded end
  std::span<const std::uint8_t> piece;
  std::uint64_t length = 0;  // bytes taken from the source
  alignas(64) std::uint8_t tail[128];
  std::size_t tail_length = 0;  // bytes gathered in `tail` (the padded end: 64 or 128)
  std::size_t tail_done = 0;    // bytes of the padded end already hashed
  // Where this round's blocks are: in `tail` or in `piece`.
  bool from_tail = false;
};

// Ends a message of `length` bytes whose last `used` (fewer than 64) stand
// in `tail` (128 bytes): the 0x80 byte, zeros up to 8 bytes before the end of
// a block, then the length in bits, little-endian. Returns the padded end's
// length, 64 or 128.
std::size_t pad_end(std::uint8_t* tail, std::size_t used, std::uint64_t length) {
  const std::size_t total = used < 56 ? 64 : 128;
  std::memset(tail + used, 0, total - used);
  tail[used] = 0x80;
  const std::uint64_t bits = length * 8;
  for (std::size_t i = 0; i < 8; ++i) tail[total - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return total;
}

// The digest of a state word by word, each little-endian; `stride` apart.
Md5Digest digest_of(const std::uint32_t* state, std::size_t stride) {
  Md5Digest digest;
  for (std::size_t w = 0; w < 4; ++w) {
    const std::uint32_t v = state[w * stride];
    for (std::size_t i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  return digest;
}

// Ends the lane's message in its `tail`.
void pad(Lane& lane) {
  lane.tail_length = pad_end(lane.tail, lane.tail_length, lane.length);
  lane.tail_done = 0;
  lane.ended = true;
}

// The whole blocks the lane can hash now and where they are; none when its
// stream is done. Takes the source's next piece when needed.
std::pair<const std::uint8_t*, std::size_t> ready_blocks(Lane& lane) {
  for (;;) {
    if (lane.ended) {
      lane.from_tail = true;
      return {lane.tail + lane.tail_done, (lane.tail_length - lane.tail_done) / 64};
    }
    if (lane.tail_length == 0 && lane.piece.size() >= 64) {
      lane.from_tail = false;
      return {lane.piece.data(), lane.piece.size() / 64};
    }
    const std::size_t take = std::min(64 - lane.tail_length, lane.piece.size());
    if (take > 0) std::memcpy(lane.tail + lane.tail_length, lane.piece.data(), take);
    lane.piece = lane.piece.subspan(take);
    lane.tail_length += take;
    if (lane.tail_length == 64) {
      lane.from_tail = true;
      return {lane.tail, 1};
    }
    const std::span<const std::uint8_t> next = lane.stream.source->next();
    if (next.empty()) {
      pad(lane);
    } else {
      lane.piece = next;
      lane.length += next.size();
    }
  }
}

void advance(Lane& lane, std::size_t blocks) {
  lane.started = true;
  if (lane.ended) {
    lane.tail_done += 64 * blocks;
  } else if (lane.from_tail) {
    lane.tail_length = 0;
  } else {
    lane.piece = lane.piece.subspan(64 * blocks);
  }
}

class Engine {
 public:
  Engine(md5_kernels::Kernel kernel, std::size_t width, std::size_t lanes,
         const NextMd5Stream& next, const Md5DigestSink& done, const Md5StreamFailed& failed)
      : kernel_(kernel),
        width_(width),
        lanes_(lanes),
        next_(next),
        done_(done),
        failed_(failed),
        state_(4 * width),
        lane_(lanes),
        data_(width, nullptr) {}

  void run() {
    for (;;) {
      for (std::size_t l = 0; l < lanes_; ++l) {
        if (!lane_[l].busy) take_stream(l);
      }
      std::size_t busy = 0;
      for (const Lane& lane : lane_) busy += lane.busy ? 1 : 0;
      if (busy == 0) return;
      if (busy == 1 && feed_done_) {
        // One stream left alone: no vectors needed while it has not started.
        Lane& lone = *std::find_if(lane_.begin(), lane_.end(), [](const Lane& x) { return x.busy; });
        if (!lone.started) {
          hash_alone(lone);
          continue;
        }
      }
      round();
    }
  }

 private:
  // Gives lane `l` the next stream with bytes ready, or leaves it idle.
  void take_stream(std::size_t l) {
    if (feed_done_) return;
    std::optional<Md5Stream> stream = next_();
    if (!stream) {
      feed_done_ = true;
      return;
    }
    Lane& lane = lane_[l];
    lane = Lane{};
    lane.stream = std::move(*stream);
    lane.busy = true;
    for (std::size_t w = 0; w < 4; ++w) state_[w * width_ + l] = kInitialState[w];
  }

  // One kernel call: as many blocks as every busy lane has ready.
  void round() {
    std::size_t blocks = std::numeric_limits<std::size_t>::max();
    for (std::size_t l = 0; l < lanes_; ++l) {
      data_[l] = nullptr;
      while (lane_[l].busy) {
        std::pair<const std::uint8_t*, std::size_t> ready;
        if (!guarded(l, [&] { ready = ready_blocks(lane_[l]); })) {
          take_stream(l);
          continue;
        }
        if (ready.second > 0) {
          data_[l] = ready.first;
          blocks = std::min(blocks, ready.second);
          break;
        }
        finish(l);
        take_stream(l);
      }
    }
    if (blocks == std::numeric_limits<std::size_t>::max()) return;
    kernel_(state_.data(), data_.data(), blocks);
    for (std::size_t l = 0; l < lanes_; ++l) {
      if (data_[l]) advance(lane_[l], blocks);
    }
  }

  void finish(std::size_t l) {
    const Md5Digest digest = digest_of(state_.data() + l, width_);
    Lane& lane = lane_[l];
    lane.busy = false;
    const std::size_t id = lane.stream.id;
    lane.stream.source.reset();
    done_(id, digest);
  }

  void hash_alone(Lane& lane) {
    Md5Digest digest;
    if (guarded(static_cast<std::size_t>(&lane - lane_.data()),
                [&] { digest = openssl_digest(*lane.stream.source); })) {
      lane.busy = false;
      lane.stream.source.reset();
      done_(lane.stream.id, digest);
    }
  }

  // Runs a step of lane `l` that reads its source. A failure goes to
  // `failed` (the lane is then idle) or, without it, ends the run.
  template <class Step>
  bool guarded(std::size_t l, Step step) {
    if (!failed_) {
      step();
      return true;
    }
    try {
      step();
      return true;
    } catch (...) {
      Lane& lane = lane_[l];
      lane.busy = false;
      lane.stream.source.reset();
      failed_(lane.stream.id, std::current_exception());
      return false;
    }
  }

  md5_kernels::Kernel kernel_;
  std::size_t width_;
  std::size_t lanes_;
  const NextMd5Stream& next_;
  const Md5DigestSink& done_;
  const Md5StreamFailed& failed_;
  bool feed_done_ = false;
  std::vector<std::uint32_t> state_;
  std::vector<Lane> lane_;
  std::vector<const std::uint8_t*> data_;
};

class FileSource final : public Md5Source {
 public:
  explicit FileSource(fs::Fd fd)
      : fd_(std::move(fd)), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kConsumeChunk)) {}
  std::span<const std::uint8_t> next() override {
    return {buffer_.get(), fs::read_some(fd_.get(), {buffer_.get(), kConsumeChunk})};
  }

 private:
  fs::Fd fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// A file's bytes from a descriptor already open, counted as they are read.
class CountedFileSource final : public Md5Source {
 public:
  CountedFileSource(fs::Fd fd, std::uint64_t* bytes)
      : fd_(std::move(fd)), bytes_(bytes),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kConsumeChunk)) {}
  std::span<const std::uint8_t> next() override {
    const std::size_t n = fs::read_some(fd_.get(), {buffer_.get(), kConsumeChunk});
    if (bytes_) *bytes_ += n;
    return {buffer_.get(), n};
  }

 private:
  fs::Fd fd_;
  std::uint64_t* bytes_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// `size` bytes of a file from `offset` on, read with pread.
class RangeSource final : public Md5Source {
 public:
  RangeSource(int fd, std::uint64_t offset, std::uint64_t size)
      : fd_(fd), at_(offset), left_(size),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kConsumeChunk)) {}
  std::span<const std::uint8_t> next() override {
    if (left_ == 0) return {};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kConsumeChunk));
    const std::size_t n = fs::read_full_at(fd_, {buffer_.get(), want}, at_);
    if (n != want) throw Error("Unexpected end of the file being hashed");
    at_ += n;
    left_ -= n;
    return {buffer_.get(), n};
  }

 private:
  int fd_;
  std::uint64_t at_;
  std::uint64_t left_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// Bytes the source owns, handed over whole.
class OwnedSource final : public Md5Source {
 public:
  explicit OwnedSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> next() override {
    if (given_) return {};
    given_ = true;
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::string bytes_;
  bool given_ = false;
};

class MemorySource final : public Md5Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> next() override { return std::exchange(bytes_, {}); }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

Md5Kernel best_md5_kernel() {
  static const Md5Kernel best = cpu_has_avx512() ? Md5Kernel::kAvx512
                                : cpu_has_avx2() ? Md5Kernel::kAvx2
                                                 : Md5Kernel::kOpenSsl;
  return best;
}

Md5Kernel md5_kernel_for_streams(std::size_t streams) {
  if (streams <= 1) return Md5Kernel::kOpenSsl;
  if (streams == 2) return Md5Kernel::kScalar2;
  if (streams <= most_scalar_streams()) return Md5Kernel::kScalar4;
  return best_md5_kernel() == Md5Kernel::kOpenSsl ? Md5Kernel::kScalar4 : best_md5_kernel();
}

bool md5_kernel_supported(Md5Kernel kernel) {
  switch (kernel) {
    case Md5Kernel::kAuto:
    case Md5Kernel::kOpenSsl:
    case Md5Kernel::kScalar2:
    case Md5Kernel::kScalar4:
      return true;
    case Md5Kernel::kAvx2:
      return cpu_has_avx2();
    case Md5Kernel::kAvx512:
      return cpu_has_avx512();
  }
  return false;
}

std::size_t md5_kernel_lanes(Md5Kernel kernel) {
  switch (resolve(kernel)) {
    case Md5Kernel::kAvx2:
      return md5_kernels::kAvx2Lanes;
    case Md5Kernel::kAvx512:
      return md5_kernels::kAvx512Lanes;
    case Md5Kernel::kScalar2:
      return md5_kernels::kScalar2Lanes;
    case Md5Kernel::kScalar4:
      return md5_kernels::kScalar4Lanes;
    default:
      return 1;
  }
}

const char* md5_kernel_name(Md5Kernel kernel) {
  switch (resolve(kernel)) {
    case Md5Kernel::kAvx2:
      return "avx2";
    case Md5Kernel::kAvx512:
      return "avx512";
    case Md5Kernel::kScalar2:
      return "scalar2";
    case Md5Kernel::kScalar4:
      return "scalar4";
    default:
      return "openssl";
  }
}

void md5_streams(const NextMd5Stream& next, const Md5DigestSink& done,
                 const Md5LaneOptions& options, const Md5StreamFailed& failed) {
  const Md5Kernel kernel = resolve(options.kernel);
  if (!md5_kernel_supported(kernel)) {
    throw Error(fmt::format("This CPU cannot run the {} MD5 code", md5_kernel_name(kernel)));
  }
  if (kernel == Md5Kernel::kOpenSsl) {
    while (std::optional<Md5Stream> stream = next()) {
      Md5Digest digest;
      try {
        digest = openssl_digest(*stream->source);
      } catch (...) {
        if (!failed) throw;
        stream->source.reset();
        failed(stream->id, std::current_exception());
        continue;
      }
      stream->source.reset();
      done(stream->id, digest);
    }
    return;
  }
  const std::size_t width = md5_kernel_lanes(kernel);
  const std::size_t lanes = options.lanes == 0 ? width : std::min(options.lanes, width);
  Engine(kernel_code(kernel), width, lanes, next, done, failed).run();
}

std::unique_ptr<Md5Source> md5_file_source(const std::string& path) {
  return md5_file_source_at(AT_FDCWD, path);
}

std::unique_ptr<Md5Source> md5_file_source_at(int dir_fd, const std::string& path,
                                              std::string_view shown) {
  fs::Fd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw Error(fmt::format("Checksum of '{}' failed: {}", shown.empty() ? std::string_view(path) : shown,
                            std::error_code(errno, std::generic_category()).message()));
  }
  return std::make_unique<FileSource>(std::move(fd));
}

std::unique_ptr<Md5Source> md5_fd_source(fs::Fd fd, std::uint64_t* bytes) {
  return std::make_unique<CountedFileSource>(std::move(fd), bytes);
}

std::unique_ptr<Md5Source> md5_range_source(int fd, std::uint64_t offset, std::uint64_t size) {
  return std::make_unique<RangeSource>(fd, offset, size);
}

std::unique_ptr<Md5Source> md5_owned_source(std::string bytes) {
  return std::make_unique<OwnedSource>(std::move(bytes));
}

std::unique_ptr<Md5Source> md5_memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

std::vector<Md5Digest> md5_buffers(std::span<const std::span<const std::uint8_t>> buffers,
                                   const Md5LaneOptions& options) {
  std::vector<Md5Digest> out(buffers.size());
  std::size_t at = 0;
  md5_streams(
      [&]() -> std::optional<Md5Stream> {
        if (at == buffers.size()) return std::nullopt;
        const std::size_t id = at++;
        return Md5Stream{id, md5_memory_source(buffers[id])};
      },
      [&](std::size_t id, const Md5Digest& digest) { out[id] = digest; }, options);
  return out;
}

std::vector<std::string> md5_files(const std::vector<std::string>& paths,
                                   const Md5LaneOptions& options) {
  std::vector<std::string> out(paths.size());
  // Files are opened in order, so once one fails every file before it is
  // open already: the earliest failure is known when the streams in flight
  // are done, and it is the one a loop over the paths would have met.
  std::vector<std::exception_ptr> errors(paths.size());
  bool failing = false;
  std::size_t at = 0;
  md5_streams(
      [&]() -> std::optional<Md5Stream> {
        if (failing || at == paths.size()) return std::nullopt;
        const std::size_t id = at++;
        try {
          return Md5Stream{id, md5_file_source(paths[id])};
        } catch (const Error&) {
          errors[id] = std::current_exception();
          failing = true;
          return std::nullopt;
        }
      },
      [&](std::size_t id, const Md5Digest& digest) { out[id] = md5_hex(digest); }, options,
      [&](std::size_t id, std::exception_ptr error) {
        errors[id] = std::move(error);
        failing = true;
      });
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return out;
}

std::string md5_hex(const Md5Digest& digest) { return hex::encode(digest); }

namespace {

// Bytes kept for each stream of a pair, and the blocks hashed in one kernel
// call (small enough that a waiting thread hears soon that there is room).
constexpr std::size_t kPairRoom = 4u << 20;
constexpr std::size_t kPairStep = 512;
// A thread that waits for room goes on once this much is free, not at every
// step (fewer wake-ups).
constexpr std::size_t kPairRefill = 1u << 20;

}  // namespace

struct Md5Pair::Lane {
  // The feeding thread's own: the current stream's length and a block begun.
  std::uint64_t length = 0;
  std::uint8_t tail[128];
  std::size_t tail_length = 0;
  // Shared, under the mutex: the blocks kept (pushed from `pushed` on, hashed
  // up to `hashed`, both counted in bytes from the start) and the state.
  std::unique_ptr<std::uint8_t[]> room = std::make_unique_for_overwrite<std::uint8_t[]>(kPairRoom);
  std::uint64_t pushed = 0, hashed = 0;
  std::uint32_t state[4] = {kInitialState[0], kInitialState[1], kInitialState[2], kInitialState[3]};
  bool waiting = false;  // its thread waits for room or for its digest

  // Whole blocks ready to hash in one piece.
  std::size_t ready() const {
    const auto at = static_cast<std::size_t>(hashed % kPairRoom);
    return static_cast<std::size_t>(std::min<std::uint64_t>(pushed - hashed, kPairRoom - at)) / 64;
  }
  const std::uint8_t* next() const { return room.get() + hashed % kPairRoom; }
};

Md5Pair::Md5Pair() : lane_(std::make_unique<Lane[]>(2)), thread_([this] { run(); }) {}

Md5Pair::~Md5Pair() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  for (std::size_t l = 0; l < 2; ++l) {
    OPENSSL_cleanse(lane_[l].room.get(), kPairRoom);
    OPENSSL_cleanse(lane_[l].tail, sizeof lane_[l].tail);
  }
}

void Md5Pair::run() {
  std::unique_lock lock(mutex_);
  Lane& a = lane_[0];
  Lane& b = lane_[1];
  for (;;) {
    std::size_t na = 0, nb = 0;
    changed_.wait(lock, [&] {
      na = a.ready();
      nb = b.ready();
      // Both together; one alone only while its thread waits for it.
      if (!(na > 0 && nb > 0)) {
        if (!a.waiting) na = 0;
        if (!b.waiting) nb = 0;
        if (na > 0 && nb > 0) nb = 0;
      }
      return stop_ || na > 0 || nb > 0;
    });
    if (stop_) return;
    std::size_t n = kPairStep;
    if (na > 0) n = std::min(n, na);
    if (nb > 0) n = std::min(n, nb);
    const std::uint8_t* data[2] = {na > 0 ? a.next() : nullptr, nb > 0 ? b.next() : nullptr};
    std::uint32_t state[8];
    for (std::size_t w = 0; w < 4; ++w) {
      state[2 * w] = a.state[w];
      state[2 * w + 1] = b.state[w];
    }
    lock.unlock();
    if (na > 0 && nb > 0) {
      md5_kernels::scalar2(state, data, n);
    } else {
      const std::size_t l = na > 0 ? 0 : 1;
      std::uint32_t alone[4] = {state[l], state[2 + l], state[4 + l], state[6 + l]};
      md5_kernels::scalar1(alone, data + l, n);
      for (std::size_t w = 0; w < 4; ++w) state[2 * w + l] = alone[w];
    }
    lock.lock();
    if (na > 0) {
      for (std::size_t w = 0; w < 4; ++w) a.state[w] = state[2 * w];
      a.hashed += 64 * n;
    }
    if (nb > 0) {
      for (std::size_t w = 0; w < 4; ++w) b.state[w] = state[2 * w + 1];
      b.hashed += 64 * n;
    }
    const auto heard = [](const Lane& l) {
      return l.waiting && (l.hashed == l.pushed || kPairRoom - (l.pushed - l.hashed) >= kPairRefill);
    };
    if ((na > 0 && heard(a)) || (nb > 0 && heard(b))) changed_.notify_all();
  }
}

void Md5Pair::push(std::size_t lane, std::span<const std::uint8_t> blocks) {
  Lane& l = lane_[lane];
  std::unique_lock lock(mutex_);
  while (!blocks.empty()) {
    if (l.pushed - l.hashed == kPairRoom) {
      l.waiting = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return kPairRoom - (l.pushed - l.hashed) >= kPairRefill; });
      l.waiting = false;
    }
    // The room past what is kept is this thread's alone.
    const auto at = static_cast<std::size_t>(l.pushed % kPairRoom);
    const std::size_t piece = std::min(
        {blocks.size(), static_cast<std::size_t>(kPairRoom - (l.pushed - l.hashed)), kPairRoom - at});
    lock.unlock();
    std::memcpy(l.room.get() + at, blocks.data(), piece);
    blocks = blocks.subspan(piece);
    lock.lock();
    l.pushed += piece;
    changed_.notify_all();
  }
}

void Md5Pair::update(std::size_t lane, std::span<const std::uint8_t> bytes) {
  Lane& l = lane_[lane];
  l.length += bytes.size();
  if (l.tail_length > 0) {
    const std::size_t take = std::min(64 - l.tail_length, bytes.size());
    std::memcpy(l.tail + l.tail_length, bytes.data(), take);
    l.tail_length += take;
    bytes = bytes.subspan(take);
    if (l.tail_length < 64) return;
    push(lane, {l.tail, 64});
    l.tail_length = 0;
  }
  if (const std::size_t whole = bytes.size() / 64 * 64; whole > 0) {
    push(lane, bytes.first(whole));
    bytes = bytes.subspan(whole);
  }
  if (!bytes.empty()) std::memcpy(l.tail, bytes.data(), bytes.size());
  l.tail_length = bytes.size();
}

Md5Digest Md5Pair::finish(std::size_t lane) {
  Lane& l = lane_[lane];
  push(lane, {l.tail, pad_end(l.tail, l.tail_length, l.length)});
  OPENSSL_cleanse(l.tail, sizeof l.tail);
  l.tail_length = 0;
  l.length = 0;
  std::unique_lock lock(mutex_);
  l.waiting = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return l.hashed == l.pushed; });
  l.waiting = false;
  const Md5Digest digest = digest_of(l.state, 1);
  std::copy_n(kInitialState, 4, l.state);
  return digest;
}

}  // namespace vorbix::crypto
