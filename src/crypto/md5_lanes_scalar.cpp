// 2 and 4 lanes in general-purpose registers. One MD5 stream is bound by the
// latency of its steps (each needs the result of the one before), which
// leaves most of a core's integer units idle; the steps of independent
// streams, issued side by side, fill them. Every instruction set runs these.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/md5_lanes_kernels.hpp"

// The compiler would pack the lanes' words into vector registers, whose
// shuffles in and out cost more than the steps themselves: they stay scalar.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize", "no-tree-slp-vectorize")
#endif

namespace vorbix::crypto::md5_kernels {
namespace {

alignas(64) const std::uint8_t kIdleBlock[64] = {};

inline std::uint32_t word(const std::uint8_t* block, int k) {
  std::uint32_t v;
  std::memcpy(&v, block + 4 * k, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

#define VORBIX_MD5_F(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define VORBIX_MD5_G(b, c, d) ((((b) ^ (c)) & (d)) ^ (c))
#define VORBIX_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define VORBIX_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// One step for every lane in turn: the lanes' steps do not depend on each
// other, so the core runs them side by side.
#define VORBIX_MD5_STEP(i, fn, a, b, c, d, k, s, t)                                     \
  _Pragma("GCC unroll 4") for (std::size_t l = 0; l < Lanes; ++l) {                     \
    a[l] = b[l] + std::rotl(a[l] + VORBIX_MD5_##fn(b[l], c[l], d[l]) + word(at[l], k) + \
                                (t),                                                    \
                            s);                                                         \
  }

template <std::size_t Lanes>
inline void run(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
  const std::uint8_t* at[Lanes];
  std::size_t step[Lanes];
  std::uint32_t a[Lanes], b[Lanes], c[Lanes], d[Lanes];
  for (std::size_t l = 0; l < Lanes; ++l) {
    at[l] = data[l] ? data[l] : kIdleBlock;
    step[l] = data[l] ? 64 : 0;
    a[l] = state[l];
    b[l] = state[Lanes + l];
    c[l] = state[2 * Lanes + l];
    d[l] = state[3 * Lanes + l];
  }
  for (std::size_t n = 0; n < blocks; ++n) {
    std::uint32_t a0[Lanes], b0[Lanes], c0[Lanes], d0[Lanes];
    for (std::size_t l = 0; l < Lanes; ++l) {
      a0[l] = a[l];
      b0[l] = b[l];
      c0[l] = c[l];
      d0[l] = d[l];
    }
    VORBIX_MD5_STEPS(VORBIX_MD5_STEP)
    for (std::size_t l = 0; l < Lanes; ++l) {
      a[l] += a0[l];
      b[l] += b0[l];
      c[l] += c0[l];
      d[l] += d0[l];
      at[l] += step[l];
    }
  }
  for (std::size_t l = 0; l < Lanes; ++l) {
    state[l] = a[l];
    state[Lanes + l] = b[l];
    state[2 * Lanes + l] = c[l];
    state[3 * Lanes + l] = d[l];
  }
}

}  // namespace

void scalar1(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
  run<kScalar1Lanes>(state, data, blocks);
}

void scalar2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
  run<kScalar2Lanes>(state, data, blocks);
}

void scalar4(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
  run<kScalar4Lanes>(state, data, blocks);
}

}  // namespace vorbix::crypto::md5_kernels
