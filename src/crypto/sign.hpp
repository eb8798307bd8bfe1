// Signatures: RSASSA-PSS over SHA-256, MGF1-SHA-256, salt as long as the digest.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/evp.h>

#include "crypto/consume.hpp"

namespace vorbix::crypto::sign {

// Signs everything `reader` yields, streamed through consume().
std::vector<std::uint8_t> sign_reader(EVP_PKEY* private_key, const Reader& reader);

}  // namespace vorbix::crypto::sign
