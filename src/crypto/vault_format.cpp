/*
 * Turns chunk numbers, counted from 1, into places, lengths and nonces in a sealed container, and
 * packs and parses its header. The callers read the header first, which gives the plain size and
 * the first nonce. For each chunk they then take its length, check it with open_precondition(),
 * and have open_sealed() verify and decrypt it in place. Apart from the one-time libsodium start
 * nothing is kept between calls, so chunks can be handled in any order.
 */
#include "crypto/vault_format.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/secretbox.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/regular_file.hpp"

namespace vorbix::crypto::vault {

namespace {

// The error of a chunk the container no longer holds whole.
[[noreturn]] void chunk_cut(std::uint64_t counter) {
  throw Error(fmt::format("Decryption error (chunk {}): the container became shorter while it was read",
                          counter));
}

}  // namespace

void ensure_sodium() {
  // The static is initialised once even when threads race here. sodium_init() gives 1 when the
  // library was already started, so only a negative result is a failure, and it is thrown again on
  // each later call.
  static const int rc = sodium_init();
  if (rc < 0) throw Error("libsodium kon niet worden gestart");
}

std::uint64_t chunk_count(std::uint64_t plain_size) noexcept {
  // Adding kChunkSize - 1 before dividing would overflow for an announced size near 2^64.
  return plain_size / kChunkSize + (plain_size % kChunkSize != 0 ? 1 : 0);
}

std::uint64_t counter_total(std::uint64_t plain_size) noexcept { return plain_size / kChunkSize + 1; }

std::uint64_t chunk_offset(std::uint64_t counter) noexcept {
  return kHeaderSize + (counter - 1) * std::uint64_t{kSealedChunkSize};
}

std::size_t chunk_length(std::uint64_t file_size, std::uint64_t counter) noexcept {
  const std::uint64_t start = chunk_offset(counter);
  // Tested before the subtraction below, which would wrap. With 1048700 bytes in the file, chunk 2
  // starts at 1048624 and has 76 bytes.
  if (start >= file_size) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(file_size - start, kSealedChunkSize));
}

Nonce advanced(Nonce nonce, std::uint64_t steps) noexcept {
  unsigned carry = 0;
  // Adds from the last byte backwards and stops once neither steps nor carry is left: an ending of
  // 00 ff advanced by 1 becomes 01 00.
  for (std::size_t i = nonce.size(); i-- > 0 && (steps != 0 || carry != 0);) {
    const unsigned sum = nonce[i] + static_cast<unsigned>(steps & 0xff) + carry;
    nonce[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    steps >>= 8;
  }
  return nonce;
}

std::array<std::uint8_t, kHeaderSize> container_header(std::uint64_t plain_size, const Nonce& nonce) {
  std::array<std::uint8_t, kHeaderSize> header{};
  for (std::size_t i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(plain_size >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), header.begin() + 8);
  return header;
}

std::pair<std::uint64_t, Nonce> parse_header(std::span<const std::uint8_t, kHeaderSize> header) {
  std::uint64_t plain_size = 0;
  for (std::size_t i = 0; i < 8; ++i) plain_size |= std::uint64_t{header[i]} << (8 * i);
  Nonce nonce;
  std::copy(header.begin() + 8, header.end(), nonce.begin());
  return {plain_size, nonce};
}

std::pair<std::uint64_t, Nonce> read_header(int fd, std::array<std::uint8_t, kHeaderSize>& header) {
  if (util::read_full_at(fd, header, 0) != header.size()) throw Error("unexpected end of file");
  return parse_header(header);
}

void read_chunk(int fd, std::uint64_t counter, std::span<std::uint8_t> sealed) {
  if (util::read_full_at(fd, sealed, chunk_offset(counter)) != sealed.size()) chunk_cut(counter);
}

std::optional<std::string> open_precondition(std::size_t cipher_len, std::size_t key_len) {
  // A bare authenticator is refused too, so each opened chunk yields at least one byte and
  // decrypt()'s loop over written bytes moves on.
  if (cipher_len <= kMacSize) {
    return fmt::format(
        "Cipher array c should have at least {} elements (bytes) in it, but is only {} elements "
        "long.",
        kMacSize + 1, cipher_len);
  }
  if (key_len != kKeySize) {
    return fmt::format(
        "Key array k should have {} elements (bytes) in it, but it is {} elements long.", kKeySize,
        key_len);
  }
  return std::nullopt;
}

std::span<const std::uint8_t> open_sealed(std::span<const std::uint8_t> key, const Nonce& first,
                                          std::uint64_t counter, std::span<std::uint8_t> sealed) {
  // The key and chunk lengths must have passed open_precondition(). Chunk 1 uses the first nonce
  // unchanged.
  if (!secretbox::open_in_place(sealed, advanced(first, counter - 1), key.first<kKeySize>())) {
    throw Error(
        fmt::format("Decryption error (chunk {}): Cipher bytes fail verification.", counter));
  }
  return sealed.first(sealed.size() - kMacSize);
}

std::uint64_t container_size(std::uint64_t plain_size) noexcept {
  return kHeaderSize + plain_size + chunk_count(plain_size) * std::uint64_t{kMacSize};
}

std::uint64_t read_plain_size(const std::string& input) {
  return read_plain_size(util::open_regular(input).get());
}

std::uint64_t read_plain_size(int fd) {
  std::array<std::uint8_t, kHeaderSize> header{};
  return read_header(fd, header).first;
}

}  // namespace vorbix::crypto::vault
