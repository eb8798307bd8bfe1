// The kernels of md5_lanes: MD5's compression function (RFC 1321) run on one
// 64-byte block of every lane at a time. Each vector kernel lives in a file
// of its own, compiled for its instruction set through target attributes
// only, so nothing else in the program is built for more than the baseline;
// they are called only after the CPU has been checked. The scalar kernels
// (2 and 4 lanes in general-purpose registers) run everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorbix::crypto::md5_kernels {

// `state` holds four rows of `lanes` words: A of every lane, then B, C and D.
// `data` has one pointer per lane to `blocks` consecutive 64-byte blocks; a
// null pointer marks an idle lane, whose state words are then left
// meaningless.
using Kernel = void (*)(std::uint32_t* state, const std::uint8_t* const* data,
                        std::size_t blocks);

inline constexpr std::size_t kScalar1Lanes = 1;
inline constexpr std::size_t kScalar2Lanes = 2;
inline constexpr std::size_t kScalar4Lanes = 4;
inline constexpr std::size_t kAvx2Lanes = 8;
inline constexpr std::size_t kAvx512Lanes = 16;

// One lane: a stream of a pair hashed while the other has nothing ready.
void scalar1(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks);
void scalar2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks);
void scalar4(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks);
void avx2(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks);
void avx512(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks);

// MD5's state before the first block.
inline constexpr std::uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Ends a message of `length` bytes whose last `used` (fewer than 64) stand
// in `tail` (128 bytes): the 0x80 byte, zeros up to 8 bytes before the end of
// a block, then the length in bits, little-endian. Returns the padded end's
// length, 64 or 128.
inline std::size_t pad_end(std::uint8_t* tail, std::size_t used, std::uint64_t length) {
  const std::size_t total = used < 56 ? 64 : 128;
  std::memset(tail + used, 0, total - used);
  tail[used] = 0x80;
  const std::uint64_t bits = length * 8;
  for (std::size_t i = 0; i < 8; ++i) tail[total - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return total;
}

// The digest of a state word by word, each little-endian; `stride` apart.
inline std::array<std::uint8_t, 16> digest_of(const std::uint32_t* state, std::size_t stride) {
  std::array<std::uint8_t, 16> digest;
  for (std::size_t w = 0; w < 4; ++w) {
    const std::uint32_t v = state[w * stride];
    for (std::size_t i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  return digest;
}

}  // namespace vorbix::crypto::md5_kernels

// The 64 steps of one block, in the order of RFC 1321: X(step, function, a,
// b, c, d, message word, rotation, constant). The constants are the integer
// parts of 2^32 * |sin(i)| for i = 1..64.
#define VORBIX_MD5_STEPS(X)                       \
  X(0, F, a, b, c, d, 0, 7, 0xd76aa478u)    \
  X(1, F, d, a, b, c, 1, 12, 0xe8c7b756u)   \
  X(2, F, c, d, a, b, 2, 17, 0x242070dbu)   \
  X(3, F, b, c, d, a, 3, 22, 0xc1bdceeeu)   \
  X(4, F, a, b, c, d, 4, 7, 0xf57c0fafu)    \
  X(5, F, d, a, b, c, 5, 12, 0x4787c62au)   \
  X(6, F, c, d, a, b, 6, 17, 0xa8304613u)   \
  X(7, F, b, c, d, a, 7, 22, 0xfd469501u)   \
  X(8, F, a, b, c, d, 8, 7, 0x698098d8u)    \
  X(9, F, d, a, b, c, 9, 12, 0x8b44f7afu)   \
  X(10, F, c, d, a, b, 10, 17, 0xffff5bb1u) \
  X(11, F, b, c, d, a, 11, 22, 0x895cd7beu) \
  X(12, F, a, b, c, d, 12, 7, 0x6b901122u)  \
  X(13, F, d, a, b, c, 13, 12, 0xfd987193u) \
  X(14, F, c, d, a, b, 14, 17, 0xa679438eu) \
  X(15, F, b, c, d, a, 15, 22, 0x49b40821u) \
  X(16, G, a, b, c, d, 1, 5, 0xf61e2562u)   \
  X(17, G, d, a, b, c, 6, 9, 0xc040b340u)   \
  X(18, G, c, d, a, b, 11, 14, 0x265e5a51u) \
  X(19, G, b, c, d, a, 0, 20, 0xe9b6c7aau)  \
  X(20, G, a, b, c, d, 5, 5, 0xd62f105du)   \
  X(21, G, d, a, b, c, 10, 9, 0x02441453u)  \
  X(22, G, c, d, a, b, 15, 14, 0xd8a1e681u) \
  X(23, G, b, c, d, a, 4, 20, 0xe7d3fbc8u)  \
  X(24, G, a, b, c, d, 9, 5, 0x21e1cde6u)   \
  X(25, G, d, a, b, c, 14, 9, 0xc33707d6u)  \
  X(26, G, c, d, a, b, 3, 14, 0xf4d50d87u)  \
  X(27, G, b, c, d, a, 8, 20, 0x455a14edu)  \
  X(28, G, a, b, c, d, 13, 5, 0xa9e3e905u)  \
  X(29, G, d, a, b, c, 2, 9, 0xfcefa3f8u)   \
  X(30, G, c, d, a, b, 7, 14, 0x676f02d9u)  \
  X(31, G, b, c, d, a, 12, 20, 0x8d2a4c8au) \
  X(32, H, a, b, c, d, 5, 4, 0xfffa3942u)   \
  X(33, H, d, a, b, c, 8, 11, 0x8771f681u)  \
  X(34, H, c, d, a, b, 11, 16, 0x6d9d6122u) \
  X(35, H, b, c, d, a, 14, 23, 0xfde5380cu) \
  X(36, H, a, b, c, d, 1, 4, 0xa4beea44u)   \
  X(37, H, d, a, b, c, 4, 11, 0x4bdecfa9u)  \
  X(38, H, c, d, a, b, 7, 16, 0xf6bb4b60u)  \
  X(39, H, b, c, d, a, 10, 23, 0xbebfbc70u) \
  X(40, H, a, b, c, d, 13, 4, 0x289b7ec6u)  \
  X(41, H, d, a, b, c, 0, 11, 0xeaa127fau)  \
  X(42, H, c, d, a, b, 3, 16, 0xd4ef3085u)  \
  X(43, H, b, c, d, a, 6, 23, 0x04881d05u)  \
  X(44, H, a, b, c, d, 9, 4, 0xd9d4d039u)   \
  X(45, H, d, a, b, c, 12, 11, 0xe6db99e5u) \
  X(46, H, c, d, a, b, 15, 16, 0x1fa27cf8u) \
  X(47, H, b, c, d, a, 2, 23, 0xc4ac5665u)  \
  X(48, I, a, b, c, d, 0, 6, 0xf4292244u)   \
  X(49, I, d, a, b, c, 7, 10, 0x432aff97u)  \
  X(50, I, c, d, a, b, 14, 15, 0xab9423a7u) \
  X(51, I, b, c, d, a, 5, 21, 0xfc93a039u)  \
  X(52, I, a, b, c, d, 12, 6, 0x655b59c3u)  \
  X(53, I, d, a, b, c, 3, 10, 0x8f0ccc92u)  \
  X(54, I, c, d, a, b, 10, 15, 0xffeff47du) \
  X(55, I, b, c, d, a, 1, 21, 0x85845dd1u)  \
  X(56, I, a, b, c, d, 8, 6, 0x6fa87e4fu)   \
  X(57, I, d, a, b, c, 15, 10, 0xfe2ce6e0u) \
  X(58, I, c, d, a, b, 6, 15, 0xa3014314u)  \
  X(59, I, b, c, d, a, 13, 21, 0x4e0811a1u) \
  X(60, I, a, b, c, d, 4, 6, 0xf7537e82u)   \
  X(61, I, d, a, b, c, 11, 10, 0xbd3af235u) \
  X(62, I, c, d, a, b, 2, 15, 0x2ad7d2bbu)  \
  X(63, I, b, c, d, a, 9, 21, 0xeb86d391u)

namespace vorbix::crypto::md5_kernels {

// Each step's constant repeated across the lanes, to be added as one vector
// read from memory.
template <std::size_t Lanes>
struct alignas(64) LaneConstants {
  std::uint32_t step[64][Lanes];
};

template <std::size_t Lanes>
constexpr LaneConstants<Lanes> lane_constants() {
  constexpr std::uint32_t kConstants[64] = {
#define VORBIX_MD5_CONSTANT(i, fn, a, b, c, d, k, s, t) t,
      VORBIX_MD5_STEPS(VORBIX_MD5_CONSTANT)
#undef VORBIX_MD5_CONSTANT
  };
  LaneConstants<Lanes> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    for (std::size_t l = 0; l < Lanes; ++l) out.step[i][l] = kConstants[i];
  }
  return out;
}

}  // namespace vorbix::crypto::md5_kernels
