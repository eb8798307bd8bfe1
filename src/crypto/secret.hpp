// Bytes that must not outlive their owner in memory, nor reach a core dump
// or the swap (session keys): held in memory of libsodium's guarded kind
// (sodium_malloc: pages of their own between guard pages, locked into
// memory and left out of core dumps where the system allows) and wiped when
// the owner goes. Each costs a few pages: for keys, not for bulk data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorbix::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`, which are wiped.
  explicit SecretBytes(std::vector<std::uint8_t> bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_; }
  const std::uint8_t* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> span() const { return {bytes_, size_}; }
  std::span<std::uint8_t> span() { return {bytes_, size_}; }

 private:
  void release() noexcept;
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// Gives OpenSSL a heap of locked memory, left out of core dumps, for the
// private parts of RSA keys (read from a file or generated); called once,
// first thing in the program. Where the system refuses, OpenSSL keeps them
// in its ordinary heap.
void start_secure_heap() noexcept;

}  // namespace vorbix::crypto
