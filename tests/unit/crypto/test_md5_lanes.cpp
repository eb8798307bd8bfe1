// The multi-stream MD5 engine against OpenSSL's single-stream MD5 (and md5sum
// for files), with each kernel forced in turn where the CPU runs it.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "crypto/md5_lanes.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Md5Digest openssl_md5(std::span<const std::uint8_t> data) {
  Md5Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return out;
}

// Lengths around every place the padding changes (55/56 bytes into a block
// and the block ends) for the first blocks, then around the 64 KiB pieces of
// a file and past 1 MiB.
std::vector<std::size_t> boundary_lengths() {
  std::vector<std::size_t> out = {0, 1, 2, 31, 32, 33};
  for (std::size_t block = 1; block <= 9; ++block) {
    for (std::size_t delta : {9u, 8u, 7u, 1u}) out.push_back(64 * block - delta);
    out.push_back(64 * block);
    out.push_back(64 * block + 1);
  }
  for (std::size_t length : {1000u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u, 65536u + 55,
                             65536u + 56, (1u << 20) - 1, (1u << 20) + 1, (1u << 20) + 13,
                             (1u << 20) + 4093}) {
    out.push_back(length);
  }
  return out;
}

// Inputs of the given lengths with random contents (fixed seed: the same on
// every run, so a failure can be replayed).
std::vector<Bytes> random_inputs(const std::vector<std::size_t>& lengths, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Bytes> out;
  for (std::size_t length : lengths) {
    Bytes b(length);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::span<const std::uint8_t>> spans_of(const std::vector<Bytes>& inputs) {
  return {inputs.begin(), inputs.end()};
}

// A source that hands its bytes over in pieces of the given sizes (in
// turn), always from one buffer that it overwrites with junk first, as a
// reader of a file does: an engine that keeps a piece past the next call
// hashes the junk.
class PieceSource final : public Md5Source {
 public:
  PieceSource(std::span<const std::uint8_t> bytes, std::vector<std::size_t> pieces)
      : bytes_(bytes), pieces_(std::move(pieces)) {}
  std::span<const std::uint8_t> next() override {
    const std::size_t n = std::min(pieces_[turn_++ % pieces_.size()], bytes_.size() - at_);
    buffer_.assign(n + 64, 0xA5);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer_.begin());
    at_ += n;
    return {buffer_.data(), n};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::vector<std::size_t> pieces_;
  std::size_t at_ = 0;
  std::size_t turn_ = 0;
  Bytes buffer_;
};

// Runs md5_streams over `count` sources made by `make(id)`; the digests by id.
std::map<std::size_t, Md5Digest> run_streams(
    std::size_t count, const std::function<std::unique_ptr<Md5Source>(std::size_t)>& make,
    const Md5LaneOptions& options, const Md5StreamFailed& failed = {}) {
  std::map<std::size_t, Md5Digest> out;
  std::size_t at = 0;
  md5_streams(
      [&]() -> std::optional<Md5Stream> {
        if (at == count) return std::nullopt;
        const std::size_t id = at++;
        return Md5Stream{id, make(id)};
      },
      [&](std::size_t id, const Md5Digest& digest) {
        EXPECT_TRUE(out.emplace(id, digest).second) << "stream " << id << " finished twice";
      },
      options, failed);
  return out;
}

class Md5Lanes : public testing::TestWithParam<Md5Kernel> {
 protected:
  void SetUp() override {
    if (!md5_kernel_supported(GetParam())) {
      GTEST_SKIP() << "this CPU does not run " << md5_kernel_name(GetParam());
    }
  }
  Md5LaneOptions options(std::size_t lanes = 0) const { return {GetParam(), lanes}; }
  std::size_t width() const { return md5_kernel_lanes(GetParam()); }
};

// The test suite of RFC 1321, an outside reference that does not lean on
// OpenSSL.
TEST_P(Md5Lanes, RfcTestSuite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  std::vector<std::span<const std::uint8_t>> inputs;
  for (const auto& [text, digest] : cases) {
    inputs.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  const auto digests = md5_buffers(inputs, options());
  ASSERT_EQ(digests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(md5_hex(digests[i]), cases[i].second) << '"' << cases[i].first << '"';
  }
}

// Every length of the table, random contents, in a shuffled order so that
// lanes finish at different times and take the next input; with every
// number of lanes in flight from one to all (and one more than there are,
// which means all).
TEST_P(Md5Lanes, EveryLengthAndLaneCountMatchesOpenSsl) {
  std::vector<std::size_t> lengths = boundary_lengths();
  std::shuffle(lengths.begin(), lengths.end(), std::mt19937(17));
  const std::vector<Bytes> inputs = random_inputs(lengths, 4242);
  std::vector<Md5Digest> want;
  for (const Bytes& b : inputs) want.push_back(openssl_md5(b));
  for (std::size_t lanes = 1; lanes <= width() + 1; ++lanes) {
    SCOPED_TRACE(testing::Message() << "lanes " << lanes);
    const auto got = md5_buffers(spans_of(inputs), options(lanes));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(md5_hex(got[i]), md5_hex(want[i])) << "length " << inputs[i].size();
    }
  }
}

// Fewer, as many and more streams than lanes (idle lanes, a full set, a
// refill), all of one length so they run side by side block for block.
TEST_P(Md5Lanes, StreamCountsAroundTheLaneCount) {
  for (std::size_t count = 0; count <= 2 * width() + 1; ++count) {
    for (std::size_t length : {0u, 55u, 56u, 64u, 200u, 5000u}) {
      SCOPED_TRACE(testing::Message() << count << " streams of " << length << " bytes");
      const std::vector<Bytes> inputs = random_inputs(std::vector<std::size_t>(count, length),
                                                      static_cast<std::uint32_t>(count * 1000 + length));
      const auto got = md5_buffers(spans_of(inputs), options());
      ASSERT_EQ(got.size(), count);
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], openssl_md5(inputs[i])) << i;
    }
  }
}

// Sources that hand their bytes over in pieces that straddle blocks, with
// each piece overwritten once the next is asked for.
TEST_P(Md5Lanes, PiecesOfAnySizeGiveTheSameDigests) {
  const std::vector<std::vector<std::size_t>> patterns = {
      {1}, {3}, {55}, {63}, {64}, {65}, {1, 127}, {64, 1, 200}, {4097}, {65536}};
  const std::vector<std::size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 1000, 70000};
  const std::vector<Bytes> inputs = random_inputs(lengths, 99);
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(testing::Message() << "first piece " << pattern.front() << " of "
                                    << pattern.size());
    const auto got = run_streams(
        inputs.size(),
        [&](std::size_t id) { return std::make_unique<PieceSource>(inputs[id], pattern); },
        options());
    ASSERT_EQ(got.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(got.at(i), openssl_md5(inputs[i])) << "length " << inputs[i].size();
    }
  }
}

// A source that counts the sources alive at once.
class CountedSource final : public Md5Source {
 public:
  CountedSource(std::span<const std::uint8_t> bytes, std::size_t& alive, std::size_t& most)
      : inner_(bytes, {4096}), alive_(alive) {
    most = std::max(most, ++alive_);
  }
  ~CountedSource() override { --alive_; }
  std::span<const std::uint8_t> next() override { return inner_.next(); }

 private:
  PieceSource inner_;
  std::size_t& alive_;
};

// No more sources are open than lanes are asked for, and that many are used:
// files stay within the descriptor limit, and the lanes do run side by side.
TEST_P(Md5Lanes, SourcesOpenAtOnceFollowTheLaneCount) {
  const std::vector<Bytes> inputs = random_inputs(std::vector<std::size_t>(40, 10000), 5);
  for (std::size_t lanes : {std::size_t{1}, std::size_t{3}, width(), width() + 5}) {
    SCOPED_TRACE(testing::Message() << "lanes " << lanes);
    std::size_t alive = 0, most = 0;
    const auto got = run_streams(
        inputs.size(),
        [&](std::size_t id) { return std::make_unique<CountedSource>(inputs[id], alive, most); },
        options(lanes));
    EXPECT_EQ(got.size(), inputs.size());
    EXPECT_EQ(alive, 0u);
    EXPECT_EQ(most, std::min(lanes, width()));
  }
}

// A source that fails on its n-th call of next().
class FailingSource final : public Md5Source {
 public:
  FailingSource(std::span<const std::uint8_t> bytes, std::size_t fail_at)
      : inner_(bytes, {100}), fail_at_(fail_at) {}
  std::span<const std::uint8_t> next() override {
    if (calls_++ == fail_at_) throw std::system_error(EIO, std::generic_category());
    return inner_.next();
  }

 private:
  PieceSource inner_;
  std::size_t fail_at_;
  std::size_t calls_ = 0;
};

// A read error on the first call, in the middle and on the call that would
// have ended the stream: without a handler it ends the run with that error;
// with one, only that stream is dropped and every other digest is right.
TEST_P(Md5Lanes, ASourceErrorEndsTheRunOrOnlyItsStream) {
  const std::vector<Bytes> inputs = random_inputs(std::vector<std::size_t>(25, 1000), 8);
  constexpr std::size_t kFailing = 11;
  for (std::size_t fail_at : {0u, 4u, 10u}) {  // 1000 bytes in pieces of 100: call 10 ends it
    SCOPED_TRACE(testing::Message() << "fails on call " << fail_at);
    const auto make = [&](std::size_t id) -> std::unique_ptr<Md5Source> {
      if (id == kFailing) return std::make_unique<FailingSource>(inputs[id], fail_at);
      return std::make_unique<PieceSource>(inputs[id], std::vector<std::size_t>{100});
    };
    try {
      run_streams(inputs.size(), make, options());
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EIO);
    }

    std::vector<std::size_t> failed_ids;
    const auto got = run_streams(inputs.size(), make, options(),
                                 [&](std::size_t id, std::exception_ptr error) {
                                   failed_ids.push_back(id);
                                   EXPECT_THROW(std::rethrow_exception(error), std::system_error);
                                 });
    EXPECT_EQ(failed_ids, std::vector<std::size_t>{kFailing});
    EXPECT_EQ(got.size(), inputs.size() - 1);
    for (const auto& [id, digest] : got) EXPECT_EQ(digest, openssl_md5(inputs[id])) << id;
  }
}

// Errors of the one who hands out the streams and of the one who takes the
// digests end the run unchanged.
TEST_P(Md5Lanes, FeedAndSinkErrorsEndTheRun) {
  const std::vector<Bytes> inputs = random_inputs(std::vector<std::size_t>(30, 300), 3);
  std::size_t at = 0;
  const auto feed = [&]() -> std::optional<Md5Stream> {
    if (at == 20) throw Error("no more");
    const std::size_t id = at++;
    return Md5Stream{id, md5_memory_source(inputs[id])};
  };
  try {
    md5_streams(feed, [](std::size_t, const Md5Digest&) {}, options());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no more");
  }
  at = 0;
  try {
    md5_streams(feed, [](std::size_t id, const Md5Digest&) {
      if (id == 2) throw Error("sink full");
    }, options());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sink full");
  }
}

// Files against md5sum, the outside reference.
TEST_P(Md5Lanes, FilesMatchMd5sum) {
  test::TempDir dir;
  const std::vector<std::size_t> lengths = {0, 1, 56, 64, 65535, 65536, 65537, 200001, 3, 120};
  const std::vector<Bytes> inputs = random_inputs(lengths, 21);
  std::vector<std::string> paths;
  std::string quoted;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    paths.push_back(dir / ("f" + std::to_string(i)));
    test::write_file(paths.back(), std::string(inputs[i].begin(), inputs[i].end()));
    quoted += " " + test::quote(paths.back());
  }
  const auto r = test::sh("md5sum" + quoted + " | cut -c1-32");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string got;
  for (const std::string& digest : md5_files(paths, options())) got += digest + "\n";
  EXPECT_EQ(got, r.out);
}

// The error of the first path that fails, in order, as calculate_file_checksum
// gives it, whichever failure happens first in time: a folder fails on its
// first read, a missing file when it is opened.
TEST_P(Md5Lanes, FilesFailWithTheErrorOfTheFirstFailingPath) {
  test::TempDir dir;
  test::write_file(dir / "ok", "some bytes");
  test::make_dirs(dir / "folder");
  const std::string missing = dir / "missing";
  const std::string folder = dir / "folder";
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{dir / "ok", missing, dir / "ok"}, "Checksum of '" + missing + "' failed: No such file or directory"},
      {{dir / "ok", folder, missing}, "Is a directory"},
      {{missing, folder}, "Checksum of '" + missing + "' failed: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      md5_files(c.paths, options());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Md5Lanes,
                         testing::Values(Md5Kernel::kOpenSsl, Md5Kernel::kScalar2,
                                         Md5Kernel::kScalar4, Md5Kernel::kAvx2,
                                         Md5Kernel::kAvx512, Md5Kernel::kAuto),
                         [](const testing::TestParamInfo<Md5Kernel>& c) -> std::string {
                           return c.param == Md5Kernel::kAuto ? "auto"
                                                              : md5_kernel_name(c.param);
                         });

// The widest kernel is chosen from what the CPU reports.
TEST(Md5LaneKernels, AutoIsTheWidestTheCpuRuns) {
  __builtin_cpu_init();
  const Md5Kernel want = __builtin_cpu_supports("avx512f") ? Md5Kernel::kAvx512
                         : __builtin_cpu_supports("avx2") ? Md5Kernel::kAvx2
                                                          : Md5Kernel::kOpenSsl;
  EXPECT_EQ(best_md5_kernel(), want);
  EXPECT_EQ(md5_kernel_lanes(Md5Kernel::kAuto), md5_kernel_lanes(want));
}

// The kernel for a thread's streams: OpenSSL for one, the interleaved scalar
// kernels (which every CPU runs) for two to four, the widest vector beyond.
TEST(Md5LaneKernels, KernelForAThreadsStreamCount) {
  const Md5Kernel best = best_md5_kernel();
  const Md5Kernel vector = best == Md5Kernel::kOpenSsl ? Md5Kernel::kScalar4 : best;
  // Five or six AVX2 lanes of eight are still slower than the scalar kernel.
  const Md5Kernel five = best == Md5Kernel::kAvx2 ? Md5Kernel::kScalar4 : vector;
  const std::pair<std::size_t, Md5Kernel> cases[] = {
      {0, Md5Kernel::kOpenSsl}, {1, Md5Kernel::kOpenSsl}, {2, Md5Kernel::kScalar2},
      {3, Md5Kernel::kScalar4}, {4, Md5Kernel::kScalar4}, {5, five},
      {6, five},                {7, vector},              {1000, vector},
  };
  for (const auto& [streams, kernel] : cases) {
    EXPECT_EQ(md5_kernel_for_streams(streams), kernel) << streams << " streams";
    EXPECT_TRUE(md5_kernel_supported(md5_kernel_for_streams(streams)));
  }
  EXPECT_EQ(md5_kernel_lanes(Md5Kernel::kScalar2), 2u);
  EXPECT_EQ(md5_kernel_lanes(Md5Kernel::kScalar4), 4u);
}


}  // namespace
}  // namespace vorbix::crypto
