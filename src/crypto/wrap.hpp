// Wrapping a session key for the notary: RSA-OAEP, SHA-256, MGF1-SHA-256.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <openssl/evp.h>

namespace vorbix::crypto::encrypt {

// The OAEP ciphertext of `data` (as long as the modulus). OpenSSL's error on failure.
std::vector<std::uint8_t> encrypt_data(EVP_PKEY* public_key, std::span<const std::uint8_t> data);

// The plaintext of a wrapped key. OpenSSL's error (OAEP decoding error) for a
// wrong key or bytes that are no ciphertext for it.
std::vector<std::uint8_t> decrypt_data(EVP_PKEY* private_key, std::span<const std::uint8_t> data);

}  // namespace vorbix::crypto::encrypt
