// The vault container of a deposit object: a plain file sealed in 1 MiB
// chunks with the XSalsa20-Poly1305 secret box.
#pragma once

#include <cstdint>
#include <memory>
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

// Seals a plain file while it is still being written, into a new container
// at `output` that is byte for byte what encrypt() gives for the finished
// file, if its size is the one announced here: the size stands in the
// container's header, which (and the checksum, which starts with it) is
// written first. begin() hands over the file (the descriptor is duplicated);
// settled(n) says its first n bytes are final; a thread seals the whole
// chunks among them as they come, and feeds them to `container_md5` on
// another.
//
// finish() is called once the file is complete at the announced size: it
// seals the rest, reports the chunk counter exactly as encrypt() does,
// stopping at the chunk that failed with its error, and puts the container
// in place. Dropped without finish() (the file failed, or came out at
// another size), the work is called off and the container never appears.
class SealAsWritten {
 public:
  SealAsWritten(const std::string& output, std::uint64_t size, Md5* container_md5);
  ~SealAsWritten();
  SealAsWritten(const SealAsWritten&) = delete;
  SealAsWritten& operator=(const SealAsWritten&) = delete;

  // True when the container is being written to a file without a name
  // until it is put in place: nothing (a walk of its folder) can meet it
  // half written. A target written directly (a device) or beside under a
  // hidden name is best left to encrypt(), after the plain file is complete.
  bool unseen() const noexcept;
  // Shows the bytes sealed on `report`'s status until finish(); called
  // before begin().
  void show_progress(ui::Reporter& report);
  void begin(int fd);
  void settled(std::uint64_t bytes);
  SecretBytes finish(ui::Reporter& report);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decrypts the container at `input` with `key` into `output`. Reports the
// chunk counter as progress ("\r{n} of {m}MB  \b\b", a newline at the end)
// and a "*" marker where the input ran short. A container in a regular
// file, decrypted into a file, has its chunks opened on two threads; what is
// reported and written is the same as when reading in turn.
void decrypt(std::span<const std::uint8_t> key, const std::string& input,
             const std::string& output, ui::Reporter& report);

}  // namespace vorbix::crypto::vault
