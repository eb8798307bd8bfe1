#include "crypto/md5_lanes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "crypto/cpu.hpp"
#include "crypto/hex.hpp"
#include "crypto/md5_lanes_kernels.hpp"
#include "crypto/openssl_handles.hpp"
#include "util/error.hpp"

namespace vorbix::crypto {

namespace {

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

// Ends the lane's message in its `tail`.
void pad(Lane& lane) {
  lane.tail_length = md5_kernels::pad_end(lane.tail, lane.tail_length, lane.length);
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
    for (std::size_t w = 0; w < 4; ++w) state_[w * width_ + l] = md5_kernels::kInitialState[w];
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
    const Md5Digest digest = md5_kernels::digest_of(state_.data() + l, width_);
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

}  // namespace vorbix::crypto
