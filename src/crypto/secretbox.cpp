#include "crypto/secretbox.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/cpu.hpp"
#include "crypto/salsa20_kernel.hpp"

namespace vorbix::crypto::secretbox {

namespace {

static_assert(kKeySize == crypto_secretbox_KEYBYTES && kNonceSize == crypto_secretbox_NONCEBYTES &&
              kMacSize == crypto_secretbox_MACBYTES);

std::atomic<bool> g_wide_allowed{true};

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

// OpenSSL's Poly1305, fetched once; null where the library lacks it.
EVP_MAC* poly1305() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_POLY1305, nullptr);
  return mac;
}

// The Poly1305 authenticator of `data` under the one-time key `otk`:
// OpenSSL's where it has it, else libsodium's.
void authenticator(std::uint8_t* tag, const std::uint8_t* data, std::size_t len,
                   const std::uint8_t* otk) noexcept {
  if (EVP_MAC* mac = poly1305()) {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    std::size_t out_len = 0;
    if (ctx && EVP_MAC_init(ctx.get(), otk, 32, nullptr) == 1 &&
        EVP_MAC_update(ctx.get(), data, len) == 1 &&
        EVP_MAC_final(ctx.get(), tag, &out_len, kMacSize) == 1 && out_len == kMacSize) {
      return;
    }
  }
  crypto_onetimeauth_poly1305(tag, data, len, otk);
}

// XSalsa20 for one box: a subkey from the key and the nonce's first 16
// bytes, then Salsa20 with it and the last 8. Block 0's first 32 bytes are
// the authenticator's one-time key, its other 32 the stream for the first
// 32 bytes; block 1 on covers the rest. Wiped when it goes.
class BoxStream {
 public:
  BoxStream(std::span<const std::uint8_t, kNonceSize> nonce,
            std::span<const std::uint8_t, kKeySize> key) noexcept
      : nonce_(nonce.data() + 16) {
    crypto_core_hsalsa20(subkey_, nonce.data(), key.data(), nullptr);
    crypto_stream_salsa20_xor_ic(block0_, block0_, sizeof block0_, nonce_, 0, subkey_);
  }
  ~BoxStream() {
    sodium_memzero(subkey_, sizeof subkey_);
    sodium_memzero(block0_, sizeof block0_);
  }
  BoxStream(const BoxStream&) = delete;
  BoxStream& operator=(const BoxStream&) = delete;

  const std::uint8_t* one_time_key() const noexcept { return block0_; }

  // XORs the stream onto `len` bytes from `src` into `dst`, which is `src`
  // or lies kMacSize bytes before it: front to back, each byte read before
  // its place is written. libsodium's stream only works in place, so there
  // the bytes are moved afterwards.
  void apply(std::uint8_t* dst, std::uint8_t* src, std::size_t len) const noexcept {
    const std::size_t head = std::min<std::size_t>(len, 32);
    for (std::size_t i = 0; i < head; ++i) {
      dst[i] = static_cast<std::uint8_t>(src[i] ^ block0_[32 + i]);
    }
    if (len == head) return;
    if (detail::wide_path()) {
      detail::salsa20_xor(dst + head, src + head, len - head, nonce_, 1, subkey_);
      return;
    }
    crypto_stream_salsa20_xor_ic(src + head, src + head, len - head, nonce_, 1, subkey_);
    if (dst != src) std::memmove(dst + head, src + head, len - head);
  }

 private:
  const std::uint8_t* nonce_;  // the last 8 bytes of the box's nonce
  std::uint8_t subkey_[crypto_core_hsalsa20_OUTPUTBYTES];
  std::uint8_t block0_[64] = {};
};

}  // namespace

namespace detail {

bool wide_path() noexcept { return g_wide_allowed.load() && cpu_has_avx512(); }
void allow_wide_path(bool allowed) noexcept { g_wide_allowed.store(allowed); }

void salsa20_xor(std::uint8_t* dst, const std::uint8_t* src, std::size_t len,
                 const std::uint8_t* nonce, std::uint64_t block, const std::uint8_t* key) noexcept {
  salsa20_kernel::xor_avx512(dst, src, len, nonce, block, key);
}

}  // namespace detail

bool open_in_place(std::span<std::uint8_t> box, std::span<const std::uint8_t, kNonceSize> nonce,
                   std::span<const std::uint8_t, kKeySize> key) noexcept {
  if (box.size() < kMacSize) return false;
  const BoxStream stream(nonce, key);
  std::uint8_t* const cipher = box.data() + kMacSize;
  const std::size_t len = box.size() - kMacSize;
  std::uint8_t computed[kMacSize];
  authenticator(computed, cipher, len, stream.one_time_key());
  const bool ok = CRYPTO_memcmp(computed, box.data(), kMacSize) == 0;
  sodium_memzero(computed, sizeof computed);
  // The plain bytes land at the start of the box, before their cipher bytes.
  if (ok) stream.apply(box.data(), cipher, len);
  return ok;
}

bool seal_in_place(std::span<std::uint8_t> box, std::span<const std::uint8_t, kNonceSize> nonce,
                   std::span<const std::uint8_t, kKeySize> key) noexcept {
  if (box.size() < kMacSize) return false;
  const BoxStream stream(nonce, key);
  std::uint8_t* const plain = box.data() + kMacSize;
  const std::size_t len = box.size() - kMacSize;
  stream.apply(plain, plain, len);
  authenticator(box.data(), plain, len, stream.one_time_key());
  return true;
}

}  // namespace vorbix::crypto::secretbox
