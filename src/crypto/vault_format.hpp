// The vault container's format, shared by its sealing, opening and reading:
// the header, the chunks' sizes and places, their nonces, and the opening of
// one sealed chunk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sodium.h>

#include "crypto/vault.hpp"

namespace vorbix::crypto::vault {

static_assert(crypto_secretbox_MACBYTES == kSealedChunkSize - kChunkSize);
static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_NONCEBYTES == 24);

inline constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
inline constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;
inline constexpr std::size_t kMacSize = crypto_secretbox_MACBYTES;

using Nonce = std::array<std::uint8_t, kNonceSize>;

// Starts libsodium once; fails when it cannot be started.
void ensure_sodium();

// Zeroes a buffer that held plain data when it goes.
struct WipedBuffer {
  explicit WipedBuffer(std::size_t size) : bytes(size, 0) {}
  ~WipedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  std::vector<std::uint8_t> bytes;
};

// The chunks of a plain file of `plain_size` bytes: all full but the last.
std::uint64_t chunk_count(std::uint64_t plain_size) noexcept;

// The total the chunk counter shows beside its count ("{n} of {total}MB"):
// the full chunks plus one, also for a size that is a whole number of chunks.
std::uint64_t counter_total(std::uint64_t plain_size) noexcept;

// Where sealed chunk `counter` (counted from 1) starts in the container, and
// how many of its bytes a container of `file_size` bytes holds: a full
// sealed chunk, the rest of the file, or none.
std::uint64_t chunk_offset(std::uint64_t counter) noexcept;
std::size_t chunk_length(std::uint64_t file_size, std::uint64_t counter) noexcept;

// The nonce `steps` chunks after `nonce`: the nonce is a 192-bit big-endian
// number (byte 23 is the least significant), wrapping at 2^192;
// sodium_increment counts the other way.
Nonce advanced(Nonce nonce, std::uint64_t steps) noexcept;

// The container's header: the plain size (8 bytes, little-endian) and the
// first chunk's nonce.
std::array<std::uint8_t, kHeaderSize> container_header(std::uint64_t plain_size, const Nonce& nonce);
std::pair<std::uint64_t, Nonce> parse_header(std::span<const std::uint8_t, kHeaderSize> header);

// Reads the header of the container open as `fd` into `header`; returns the
// plain size it announces and the first chunk's nonce. Fails with
// "unexpected end of file" when the file is shorter than a header.
std::pair<std::uint64_t, Nonce> read_header(int fd, std::array<std::uint8_t, kHeaderSize>& header);

// Reads sealed chunk `counter` of the container open as `fd` into `sealed`
// (its length); fails with "Decryption error (chunk {n}): the container
// became shorter while it was read" when the file no longer holds it.
void read_chunk(int fd, std::uint64_t counter, std::span<std::uint8_t> sealed);

// Why a gathered chunk cannot be opened before its authenticator is checked,
// in the secret box layer's order of checks.
std::optional<std::string> open_precondition(std::size_t cipher_len, std::size_t key_len);

// Opens sealed chunk `counter` of the container whose first nonce is `first`
// in place; returns its plain bytes, at the start of `sealed`.
std::span<const std::uint8_t> open_sealed(std::span<const std::uint8_t> key, const Nonce& first,
                                          std::uint64_t counter, std::span<std::uint8_t> sealed);

}  // namespace vorbix::crypto::vault
