// The vault container of a deposit object: a plain file sealed in 1 MiB
// chunks with the XSalsa20-Poly1305 secret box.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/checksum.hpp"
#include "crypto/secret.hpp"

namespace vorbix::crypto::vault {

inline constexpr std::size_t kChunkSize = 1u << 20;
inline constexpr std::size_t kSealedChunkSize = kChunkSize + 16;
inline constexpr std::size_t kHeaderSize = 32;

// Encrypts the file at `input` into a new container at `output`; returns the
// 32-byte session key drawn for it. Prints the chunk counter. When
// `container_md5` is given, every byte written to the container is fed to it
// as well, so its checksum needs no second read.
SecretBytes encrypt(const std::string& input, const std::string& output,
                    Md5* container_md5 = nullptr);

// Decrypts the container at `input` with `key` into `output`. Prints the
// chunk counter (and "*" on standard error at end of input). A container in
// a regular file, decrypted into a file, has its chunks opened on two
// threads; what is printed and written is the same as when reading in turn.
void decrypt(std::span<const std::uint8_t> key, const std::string& input,
             const std::string& output);

}  // namespace vorbix::crypto::vault
