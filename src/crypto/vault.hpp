// The vault container of a deposit object: a plain file sealed in 1 MiB
// chunks with the XSalsa20-Poly1305 secret box.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/checksum.hpp"
#include "crypto/secret.hpp"
#include "ui/reporter.hpp"

namespace vorbix::crypto::vault {

inline constexpr std::size_t kChunkSize = 1u << 20;
inline constexpr std::size_t kSealedChunkSize = kChunkSize + 16;
inline constexpr std::size_t kHeaderSize = 32;

// Encrypts the file at `input` into a new container at `output`; returns the
// 32-byte session key drawn for it. Reports the chunk counter as progress
// ("{n} of {m}MB\r"). When
// `container_md5` is given, every byte written to the container is fed to it
// as well, so its checksum needs no second read.
SecretBytes encrypt(const std::string& input, const std::string& output, ui::Reporter& report,
                    Md5* container_md5 = nullptr);

// Decrypts the container at `input` with `key` into `output`. Reports the
// chunk counter as progress ("\r{n} of {m}MB  \b\b", a newline at the end)
// and a "*" marker where the input ran short. A container in a regular
// file, decrypted into a file, has its chunks opened on two threads; what is
// reported and written is the same as when reading in turn.
void decrypt(std::span<const std::uint8_t> key, const std::string& input,
             const std::string& output, ui::Reporter& report);

}  // namespace vorbix::crypto::vault
