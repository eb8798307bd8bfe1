// Bytes that must not outlive their owner in memory (session keys): wiped
// with sodium_memzero when the owner goes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <sodium.h>

namespace vorbix::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) = default;
  // Wiping comes first because the assignment may free the old buffer, or reuse it and leave the
  // tail of longer old bytes behind; without the self-check, x = x would zero its own contents.
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  // Takes over the vector's buffer, so no second copy of the bytes arises and the emptied source
  // has nothing to wipe.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }

 private:
  void wipe() noexcept {
    // An empty vector may return null from data().
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vorbix::crypto
