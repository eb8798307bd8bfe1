#include "crypto/secretbox.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/salsa20_kernel.hpp"

namespace vorbix::crypto::secretbox {

namespace {

static_assert(kKeySize == crypto_secretbox_KEYBYTES && kNonceSize == crypto_secretbox_NONCEBYTES &&
              kMacSize == crypto_secretbox_MACBYTES);

std::atomic<bool> g_wide_allowed{true};

// The compiler's CPU check also asks the operating system whether it saves
// the wider registers.
bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
  }();
  return has;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

// OpenSSL's Poly1305, fetched once; null where the library lacks it.
EVP_MAC* poly1305() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_POLY1305, nullptr);
  return mac;
}

// Whether `tag` is the Poly1305 authenticator of `data` under the one-time
// key `otk`, compared in constant time.
bool authentic(const std::uint8_t* tag, const std::uint8_t* data, std::size_t len,
               const std::uint8_t* otk) noexcept {
  if (EVP_MAC* mac = poly1305()) {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    std::uint8_t computed[kMacSize];
    std::size_t out_len = 0;
    if (ctx && EVP_MAC_init(ctx.get(), otk, 32, nullptr) == 1 &&
        EVP_MAC_update(ctx.get(), data, len) == 1 &&
        EVP_MAC_final(ctx.get(), computed, &out_len, sizeof computed) == 1 &&
        out_len == kMacSize) {
      const bool same = CRYPTO_memcmp(computed, tag, kMacSize) == 0;
      sodium_memzero(computed, sizeof computed);
      return same;
    }
  }
  return crypto_onetimeauth_poly1305_verify(tag, data, len, otk) == 0;
}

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
  // XSalsa20: a subkey from the key and the nonce's first 16 bytes, then
  // Salsa20 with it and the last 8. Block 0's first 32 bytes are the
  // authenticator's one-time key, its other 32 the stream for the first
  // cipher bytes; block 1 on covers the rest.
  std::uint8_t subkey[crypto_core_hsalsa20_OUTPUTBYTES];
  std::uint8_t block0[64] = {};
  crypto_core_hsalsa20(subkey, nonce.data(), key.data(), nullptr);
  crypto_stream_salsa20_xor_ic(block0, block0, sizeof block0, nonce.data() + 16, 0, subkey);
  const std::uint8_t* const tag = box.data();
  std::uint8_t* const cipher = box.data() + kMacSize;
  const std::size_t len = box.size() - kMacSize;
  const bool ok = authentic(tag, cipher, len, block0);
  if (ok) {
    // The plain bytes land at the start of the box, 16 bytes before their
    // cipher bytes: front to back, each byte read before its place is
    // written. libsodium's stream only works in place, so there the bytes
    // are moved afterwards.
    const std::size_t head = std::min<std::size_t>(len, 32);
    for (std::size_t i = 0; i < head; ++i) {
      box[i] = static_cast<std::uint8_t>(cipher[i] ^ block0[32 + i]);
    }
    if (len > head && detail::wide_path()) {
      detail::salsa20_xor(box.data() + head, cipher + head, len - head, nonce.data() + 16, 1,
                          subkey);
    } else if (len > head) {
      crypto_stream_salsa20_xor_ic(cipher + head, cipher + head, len - head, nonce.data() + 16, 1,
                                   subkey);
      std::memmove(box.data() + head, cipher + head, len - head);
    }
  }
  sodium_memzero(subkey, sizeof subkey);
  sodium_memzero(block0, sizeof block0);
  return ok;
}

}  // namespace vorbix::crypto::secretbox
