#include "crypto/secret.hpp"

#include <cstring>
#include <new>
#include <utility>

#include <openssl/crypto.h>
#include <sodium.h>

#include "util/error.hpp"

namespace vorbix::crypto {

namespace {

// Guarded memory of `size` bytes, zeroed; nullptr for none.
std::uint8_t* allocate(std::size_t size) {
  if (size == 0) return nullptr;
  // sodium_malloc needs the library started (it learns the page size).
  static const int started = sodium_init();
  if (started < 0) throw Error("libsodium kon niet worden gestart");
  auto* bytes = static_cast<std::uint8_t*>(sodium_malloc(size));
  if (!bytes) throw std::bad_alloc();
  std::memset(bytes, 0, size);
  return bytes;
}

}  // namespace

SecretBytes::SecretBytes(std::size_t size) : bytes_(allocate(size)), size_(size) {}

SecretBytes::SecretBytes(std::vector<std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) {
    std::memcpy(bytes_, bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
  }
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.size_) {
  if (size_ != 0) std::memcpy(bytes_, other.bytes_, size_);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() noexcept {
  // sodium_free wipes the bytes before it gives the pages back.
  if (bytes_) sodium_free(bytes_);
  bytes_ = nullptr;
  size_ = 0;
}

void start_secure_heap() noexcept {
  // A full heap fails the allocation (no fall back to the ordinary one): a
  // 4096-bit key's parts take a few KiB, its generation's working numbers
  // some tens. The size must be a power of two.
  if (CRYPTO_secure_malloc_initialized() == 0) CRYPTO_secure_malloc_init(std::size_t{1} << 18, 16);
}

}  // namespace vorbix::crypto
