// MD5 of many streams at once: the lanes of a vector register each carry
// one stream (16 with AVX-512, 8 with AVX2), or 2 or 4 streams run
// interleaved in general-purpose registers; a lane whose stream ends takes
// the next one, and every digest is exactly the one a single-stream MD5 gives.
// A stream that would start alone in the lanes (nothing else in flight and
// none to follow) is hashed by OpenSSL: one lane of a kernel costs as much as
// all of them.
//
// Runs in the calling thread; several threads may each run their own set of
// streams at the same time.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/fs.hpp"

namespace vorbix::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;

// The code that hashes the lanes.
enum class Md5Kernel {
  kAuto,     // the widest this CPU runs
  kOpenSsl,  // one stream at a time
  kAvx2,     // 8 lanes
  kAvx512,   // 16 lanes (AVX-512F)
  kScalar2,  // 2 lanes in general-purpose registers, interleaved
  kScalar4,  // 4 lanes in general-purpose registers, interleaved
};

// The kernel kAuto stands for on this CPU.
Md5Kernel best_md5_kernel();
// The fastest kernel on this CPU for a thread that has `streams` streams to
// hash at once: OpenSSL for one, the interleaved scalar kernels for two to
// four (six where the widest vector is AVX2: a vector with most of its lanes
// idle runs slower), the vector lanes for more.
Md5Kernel md5_kernel_for_streams(std::size_t streams);
// Whether this CPU (and its operating system) runs the kernel.
bool md5_kernel_supported(Md5Kernel kernel);
// The lanes of the kernel: 1, 2, 4, 8 or 16 (kAuto: those of
// best_md5_kernel()).
std::size_t md5_kernel_lanes(Md5Kernel kernel);
// "openssl", "avx2", "avx512", "scalar2", "scalar4" (kAuto: the name of
// best_md5_kernel()).
const char* md5_kernel_name(Md5Kernel kernel);

struct Md5LaneOptions {
  Md5Kernel kernel = Md5Kernel::kAuto;
  // The most streams in flight at once; 0 or more than the kernel has: all
  // of its lanes. At most this many sources are open at any time.
  std::size_t lanes = 0;
};

// One stream's bytes, handed over in pieces.
class Md5Source {
 public:
  virtual ~Md5Source() = default;
  // The next bytes of the stream, at least one; an empty span at its end.
  // The bytes stay valid until the next call or until the source goes.
  // Throws on a read error.
  virtual std::span<const std::uint8_t> next() = 0;
};

// A stream to hash, with the caller's number for it.
struct Md5Stream {
  std::size_t id = 0;
  std::unique_ptr<Md5Source> source;
};

// Hands out the next stream whenever a lane is free; nothing when none is
// left (it is not called again after that). May throw.
using NextMd5Stream = std::function<std::optional<Md5Stream>()>;
// Receives the digest of a finished stream, in the order the streams finish.
using Md5DigestSink = std::function<void(std::size_t id, const Md5Digest& digest)>;
// Receives the error of a stream whose source failed; the stream is dropped
// and the others go on.
using Md5StreamFailed = std::function<void(std::size_t id, std::exception_ptr error)>;

// Hashes every stream `next` hands out. Without `failed`, the first error of
// a source ends the run with that error; an error of `next` or `done` always
// does. Streams in flight when the run ends are closed unfinished.
void md5_streams(const NextMd5Stream& next, const Md5DigestSink& done,
                 const Md5LaneOptions& options = {}, const Md5StreamFailed& failed = {});

// Sources for the common kinds of stream.
// The file at `path`, read in 64 KiB pieces. Opening fails with "Checksum of
// '{path}' failed: {reason}"; a read error is the system's error, unchanged.
std::unique_ptr<Md5Source> md5_file_source(const std::string& path);
// The same with `path` taken relative to the open folder `dir_fd` (or
// AT_FDCWD), as openat takes it; the error names `shown` instead where given.
std::unique_ptr<Md5Source> md5_file_source_at(int dir_fd, const std::string& path,
                                              std::string_view shown = {});
// The rest of an open file; `bytes`, when given, counts what is read.
std::unique_ptr<Md5Source> md5_fd_source(util::Fd fd, std::uint64_t* bytes = nullptr);
// `size` bytes of the file open as `fd` from `offset` on (the descriptor
// must outlive the source); a file that ends before them is an error.
std::unique_ptr<Md5Source> md5_range_source(int fd, std::uint64_t offset, std::uint64_t size);
// Bytes the source owns from then on, handed over whole.
std::unique_ptr<Md5Source> md5_owned_source(std::string bytes);
// Bytes in memory, handed over whole (not copied: they must outlive the run).
std::unique_ptr<Md5Source> md5_memory_source(std::span<const std::uint8_t> bytes);

// The digests of the buffers, in their order.
std::vector<Md5Digest> md5_buffers(std::span<const std::span<const std::uint8_t>> buffers,
                                   const Md5LaneOptions& options = {});

// The checksum texts of the files (as calculate_file_checksum gives them), in
// their order. Fails with the error calculate_file_checksum gives for the
// first path, in order, that fails (no further path is opened once one has
// failed).
std::vector<std::string> md5_files(const std::vector<std::string>& paths,
                                   const Md5LaneOptions& options = {});

// 32 lowercase hexadecimal digits.
std::string md5_hex(const Md5Digest& digest);

}  // namespace vorbix::crypto
