// Salsa20's stream on 16 blocks at once, one block per 32-bit lane of the
// 512-bit registers (AVX-512F: a rotate is one instruction).
//
// Only intrinsics and plain C headers here: a standard-library inline
// function compiled in this file could be picked by the linker for the whole
// program and bring AVX-512 instructions to CPUs without them.
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register,
// which -Wmaybe-uninitialized and (here, for the rotates) -Wuninitialized
// report at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>
#include <string.h>

#include <cstddef>
#include <cstdint>

#include "crypto/salsa20_kernel.hpp"

#define VORBIX_AVX512 __attribute__((target("avx512f")))

namespace vorbix::crypto::salsa20_kernel {
namespace {

constexpr std::size_t kBatch = 16 * 64;

VORBIX_AVX512 inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  memcpy(&v, p, 4);  // little-endian, as the stream's words are
  return v;
}

#define VORBIX_SALSA_STEP(a, b, c, r) \
  a = _mm512_xor_si512(a, _mm512_rol_epi32(_mm512_add_epi32(b, c), r))

#define VORBIX_SALSA_QUARTER(a, b, c, d) \
  VORBIX_SALSA_STEP(b, a, d, 7);         \
  VORBIX_SALSA_STEP(c, b, a, 9);         \
  VORBIX_SALSA_STEP(d, c, b, 13);        \
  VORBIX_SALSA_STEP(a, d, c, 18)

// The 16 blocks of stream from block `block` on, each in one register of
// `out` in the order of the bytes (out[i]: block `block` + i).
VORBIX_AVX512 void stream16(const std::uint32_t in[16], std::uint64_t block, __m512i out[16]) {
  __m512i s[16];
  for (int i = 0; i < 16; ++i) s[i] = _mm512_set1_epi32(static_cast<int>(in[i]));
  // Word 8 and 9 hold the 64-bit block counter: lane j counts block + j.
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i low = _mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(block)));
  s[8] = _mm512_add_epi32(low, lane);
  const __mmask16 carry = _mm512_cmplt_epu32_mask(s[8], low);
  s[9] = _mm512_mask_add_epi32(_mm512_set1_epi32(static_cast<int>(block >> 32)), carry,
                               _mm512_set1_epi32(static_cast<int>(block >> 32)),
                               _mm512_set1_epi32(1));
  __m512i x0 = s[0], x1 = s[1], x2 = s[2], x3 = s[3], x4 = s[4], x5 = s[5], x6 = s[6], x7 = s[7];
  __m512i x8 = s[8], x9 = s[9], x10 = s[10], x11 = s[11], x12 = s[12], x13 = s[13], x14 = s[14],
          x15 = s[15];
  for (int round = 0; round < 10; ++round) {
    // Columns.
    VORBIX_SALSA_QUARTER(x0, x4, x8, x12);
    VORBIX_SALSA_QUARTER(x5, x9, x13, x1);
    VORBIX_SALSA_QUARTER(x10, x14, x2, x6);
    VORBIX_SALSA_QUARTER(x15, x3, x7, x11);
    // Rows.
    VORBIX_SALSA_QUARTER(x0, x1, x2, x3);
    VORBIX_SALSA_QUARTER(x5, x6, x7, x4);
    VORBIX_SALSA_QUARTER(x10, x11, x8, x9);
    VORBIX_SALSA_QUARTER(x15, x12, x13, x14);
  }
  __m512i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
  for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], s[i]);

  // From words across blocks to blocks: within each 128-bit lane k, words
  // 4g..4g+3 of block 4k+m go to b[g][m]...
  __m512i b[4][4];
  for (int g = 0; g < 4; ++g) {
    const __m512i a0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
    const __m512i a1 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
    const __m512i a2 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
    const __m512i a3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
    b[g][0] = _mm512_unpacklo_epi64(a0, a2);
    b[g][1] = _mm512_unpackhi_epi64(a0, a2);
    b[g][2] = _mm512_unpacklo_epi64(a1, a3);
    b[g][3] = _mm512_unpackhi_epi64(a1, a3);
  }
  // ...then lane k of b[0..3][m] is the whole of block 4k+m.
  for (int m = 0; m < 4; ++m) {
    const __m512i c0 = _mm512_shuffle_i32x4(b[0][m], b[1][m], 0x44);
    const __m512i c1 = _mm512_shuffle_i32x4(b[0][m], b[1][m], 0xEE);
    const __m512i c2 = _mm512_shuffle_i32x4(b[2][m], b[3][m], 0x44);
    const __m512i c3 = _mm512_shuffle_i32x4(b[2][m], b[3][m], 0xEE);
    out[m] = _mm512_shuffle_i32x4(c0, c2, 0x88);
    out[4 + m] = _mm512_shuffle_i32x4(c0, c2, 0xDD);
    out[8 + m] = _mm512_shuffle_i32x4(c1, c3, 0x88);
    out[12 + m] = _mm512_shuffle_i32x4(c1, c3, 0xDD);
  }
}

}  // namespace

VORBIX_AVX512 void xor_avx512(std::uint8_t* dst, const std::uint8_t* src, std::size_t len,
                              const std::uint8_t* nonce, std::uint64_t block,
                              const std::uint8_t* key) {
  // The input block: constants, key, nonce, counter (set per batch).
  std::uint32_t in[16] = {0x61707865u,        load32(key),      load32(key + 4),  load32(key + 8),
                          load32(key + 12),   0x3320646eu,      load32(nonce),    load32(nonce + 4),
                          0,                  0,                0x79622d32u,      load32(key + 16),
                          load32(key + 20),   load32(key + 24), load32(key + 28), 0x6b206574u};
  __m512i ks[16];
  // Each block is loaded before it is stored, and the blocks go in order:
  // a destination before the source never overwrites a byte not read yet.
  for (; len >= kBatch; len -= kBatch, src += kBatch, dst += kBatch, block += 16) {
    stream16(in, block, ks);
    for (int i = 0; i < 16; ++i) {
      const __m512i data = _mm512_loadu_si512(src + 64 * i);
      _mm512_storeu_si512(dst + 64 * i, _mm512_xor_si512(data, ks[i]));
    }
  }
  if (len > 0) {
    alignas(64) std::uint8_t rest[kBatch];
    stream16(in, block, ks);
    for (int i = 0; i < 16; ++i) _mm512_store_si512(rest + 64 * i, ks[i]);
    for (std::size_t i = 0; i < len; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ rest[i]);
    for (std::size_t i = 0; i < kBatch; ++i) static_cast<volatile std::uint8_t*>(rest)[i] = 0;
  }
  // The input block holds the key: wiped in a way the compiler keeps.
  for (int i = 0; i < 16; ++i) static_cast<volatile std::uint32_t*>(in)[i] = 0;
}

}  // namespace vorbix::crypto::salsa20_kernel
