// The wide Salsa20 kernel behind secretbox's sealing and opening
// (salsa20_avx512.cpp), kept apart so that its file holds nothing but the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorbix::crypto::salsa20_kernel {

// Salsa20's stream (32-byte key, 8-byte nonce, from block counter `block`)
// XORed onto `len` bytes of `src` into `dst`, which is `src` or lies before
// it. Needs AVX-512F.
void xor_avx512(std::uint8_t* dst, const std::uint8_t* src, std::size_t len,
                const std::uint8_t* nonce, std::uint64_t block, const std::uint8_t* key);

}  // namespace vorbix::crypto::salsa20_kernel
