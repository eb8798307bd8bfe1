// 8 lanes in the 32-bit words of 256-bit registers (AVX2: no rotate and no
// three-input logic, so each takes two or three instructions).
//
// Only intrinsics and plain C headers here: a standard-library inline
// function compiled in this file could be picked by the linker for the whole
// program and bring AVX2 instructions to CPUs without them.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/md5_lanes_kernels.hpp"

#define VORBIX_AVX2 __attribute__((target("avx2")))

namespace vorbix::crypto::md5_kernels {
namespace {

constexpr std::size_t kLanes = kAvx2Lanes;

alignas(64) const std::uint8_t kIdleBlock[64] = {};

#define VORBIX_MD5_F(b, c, d) _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(c, d), b), d)
#define VORBIX_MD5_G(b, c, d) _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(b, c), d), c)
#define VORBIX_MD5_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256(b, c), d)
#define VORBIX_MD5_I(b, c, d) _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)))

constexpr LaneConstants<kLanes> kConstants = lane_constants<kLanes>();

VORBIX_AVX2 inline __m256i constant(int i) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kConstants.step[i]));
}

#define VORBIX_MD5_STEP(i, fn, a, b, c, d, k, s, t)                                         \
  {                                                                                          \
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a, VORBIX_MD5_##fn(b, c, d)),      \
                                         _mm256_add_epi32(_mm256_load_si256(&m[k]), constant(i))); \
    a = _mm256_add_epi32(b, _mm256_or_si256(_mm256_slli_epi32(sum, s),                       \
                                            _mm256_srli_epi32(sum, 32 - (s))));              \
  }

// Turns 8 rows (eight words of each lane) into 8 columns (one word of every
// lane): 32-bit and 64-bit interleaves inside each 128-bit half, then the
// halves are paired.
VORBIX_AVX2 inline void transpose(const __m256i r[8], __m256i* m) {
  __m256i t[8];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  // q[4g + j]: word 4h + j of the rows 4g..4g+3 in half h.
  __m256i q[8];
  #pragma GCC unroll 16
  for (int g = 0; g < 2; ++g) {
    q[4 * g + 0] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    q[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    q[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    q[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  #pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    m[j] = _mm256_permute2x128_si256(q[j], q[4 + j], 0x20);
    m[4 + j] = _mm256_permute2x128_si256(q[j], q[4 + j], 0x31);
  }
}

}  // namespace

VORBIX_AVX2 void avx2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks) {
  const std::uint8_t* at[kLanes];
  std::size_t step[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    at[l] = data[l] ? data[l] : kIdleBlock;
    step[l] = data[l] ? 64 : 0;
  }
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + kLanes));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 2 * kLanes));
  __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 3 * kLanes));
  // Sixteen message words do not fit in the registers beside the state.
  alignas(32) __m256i m[16];
  for (std::size_t n = 0; n < blocks; ++n) {
    __m256i low[8], high[8];
    #pragma GCC unroll 16
    for (std::size_t l = 0; l < kLanes; ++l) {
      low[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at[l]));
      high[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at[l] + 32));
      at[l] += step[l];
    }
    transpose(low, m);
    transpose(high, m + 8);
    const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
    VORBIX_MD5_STEPS(VORBIX_MD5_STEP)
    a = _mm256_add_epi32(a, a0);
    b = _mm256_add_epi32(b, b0);
    c = _mm256_add_epi32(c, c0);
    d = _mm256_add_epi32(d, d0);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + kLanes), b);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 2 * kLanes), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 3 * kLanes), d);
}

}  // namespace vorbix::crypto::md5_kernels
