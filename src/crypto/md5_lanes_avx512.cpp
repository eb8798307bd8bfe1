// 16 lanes in the 32-bit words of 512-bit registers (AVX-512F: rotates and
// three-input logic in one instruction each).
//
// Only intrinsics and plain C headers here: a standard-library inline
// function compiled in this file could be picked by the linker for the whole
// program and bring AVX-512 instructions to CPUs without them.
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register,
// which -Wmaybe-uninitialized reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/md5_lanes_kernels.hpp"

#define VORBIX_AVX512 __attribute__((target("avx512f")))

namespace vorbix::crypto::md5_kernels {
namespace {

constexpr std::size_t kLanes = kAvx512Lanes;

alignas(64) const std::uint8_t kIdleBlock[64] = {};

// The four round functions of b, c and d as truth tables for vpternlogd
// (b, c, d in the positions of the bits 0xF0, 0xCC, 0xAA).
#define VORBIX_MD5_F(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xCA)  // (b & c) | (~b & d)
#define VORBIX_MD5_G(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xE4)  // (b & d) | (c & ~d)
#define VORBIX_MD5_H(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x96)  // b ^ c ^ d
#define VORBIX_MD5_I(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x39)  // c ^ (b | ~d)

constexpr LaneConstants<kLanes> kConstants = lane_constants<kLanes>();

#define VORBIX_MD5_STEP(i, fn, a, b, c, d, k, s, t)                                       \
  a = _mm512_add_epi32(                                                                   \
      b, _mm512_rol_epi32(_mm512_add_epi32(_mm512_add_epi32(a, VORBIX_MD5_##fn(b, c, d)), \
                                           _mm512_add_epi32(m[k], constant(i))),          \
                          s));

VORBIX_AVX512 inline __m512i constant(int i) {
  return _mm512_load_si512(kConstants.step[i]);
}

// Turns 16 rows (one block of each lane) into 16 columns (one message word
// of every lane): 32-bit and 64-bit interleaves inside each 128-bit part,
// then a 4 x 4 transpose of the 128-bit parts.
VORBIX_AVX512 inline void transpose(__m512i r[16], __m512i m[16]) {
  __m512i t[16];
  #pragma GCC unroll 16
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // q[4g + j]: word 4p + j of the rows 4g..4g+3 in 128-bit part p.
  __m512i q[16];
  #pragma GCC unroll 16
  for (int g = 0; g < 4; ++g) {
    q[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    q[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    q[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    q[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  #pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    const __m512i v0 = _mm512_shuffle_i32x4(q[j], q[4 + j], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(q[j], q[4 + j], 0xEE);
    const __m512i v2 = _mm512_shuffle_i32x4(q[8 + j], q[12 + j], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(q[8 + j], q[12 + j], 0xEE);
    m[j] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    m[4 + j] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    m[8 + j] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    m[12 + j] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

}  // namespace

VORBIX_AVX512 void avx512(std::uint32_t* state, const std::uint8_t* const* data,
                          std::size_t blocks) {
  const std::uint8_t* at[kLanes];
  std::size_t step[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    at[l] = data[l] ? data[l] : kIdleBlock;
    step[l] = data[l] ? 64 : 0;
  }
  __m512i a = _mm512_loadu_si512(state);
  __m512i b = _mm512_loadu_si512(state + kLanes);
  __m512i c = _mm512_loadu_si512(state + 2 * kLanes);
  __m512i d = _mm512_loadu_si512(state + 3 * kLanes);
  for (std::size_t n = 0; n < blocks; ++n) {
    __m512i rows[16];
    #pragma GCC unroll 16
    for (std::size_t l = 0; l < kLanes; ++l) {
      rows[l] = _mm512_loadu_si512(at[l]);
      at[l] += step[l];
    }
    __m512i m[16];
    transpose(rows, m);
    const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
    VORBIX_MD5_STEPS(VORBIX_MD5_STEP)
    a = _mm512_add_epi32(a, a0);
    b = _mm512_add_epi32(b, b0);
    c = _mm512_add_epi32(c, c0);
    d = _mm512_add_epi32(d, d0);
  }
  _mm512_storeu_si512(state, a);
  _mm512_storeu_si512(state + kLanes, b);
  _mm512_storeu_si512(state + 2 * kLanes, c);
  _mm512_storeu_si512(state + 3 * kLanes, d);
}

}  // namespace vorbix::crypto::md5_kernels
