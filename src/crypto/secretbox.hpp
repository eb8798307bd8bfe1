// Sealing and opening of the secret boxes a vault container is made of
// (XSalsa20 and Poly1305), byte for byte what libsodium's
// crypto_secretbox_easy and crypto_secretbox_open_easy give, but faster: the
// authenticator is OpenSSL's Poly1305 (which uses the CPU's wide registers),
// and where the CPU has AVX-512 the stream runs on sixteen blocks at once;
// elsewhere it is libsodium's stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorbix::crypto::secretbox {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kMacSize = 16;

// Opens `box` (the authenticator, then the cipher bytes; at least kMacSize
// bytes) in place: on success its first box.size() - kMacSize bytes are the
// plain bytes and true is returned; false when the authenticator does not
// match (the box's bytes are then unspecified, no plain byte is given).
bool open_in_place(std::span<std::uint8_t> box, std::span<const std::uint8_t, kNonceSize> nonce,
                   std::span<const std::uint8_t, kKeySize> key) noexcept;

// Seals the plain bytes that stand behind the authenticator's place in `box`
// (its last box.size() - kMacSize bytes) in place: they become the cipher
// bytes and the first kMacSize bytes the authenticator, the layout
// crypto_secretbox_easy gives. False (and nothing done) when `box` is
// shorter than kMacSize.
bool seal_in_place(std::span<std::uint8_t> box, std::span<const std::uint8_t, kNonceSize> nonce,
                   std::span<const std::uint8_t, kKeySize> key) noexcept;

namespace detail {
// Whether open_in_place and seal_in_place take the wide stream on this CPU
// (and may take it: tests turn it off to hold the two against each other).
bool wide_path() noexcept;
void allow_wide_path(bool allowed) noexcept;

// Salsa20's stream with key `key`, 8-byte nonce `nonce` and first block
// counter `block`, XORed onto `len` bytes from `src` into `dst`, as
// crypto_stream_salsa20_xor_ic does. `dst` may be `src` or lie before it
// (the bytes move towards the start). Wide path only.
void salsa20_xor(std::uint8_t* dst, const std::uint8_t* src, std::size_t len,
                 const std::uint8_t* nonce, std::uint64_t block, const std::uint8_t* key) noexcept;
}  // namespace detail

}  // namespace vorbix::crypto::secretbox
