// The vault container of a deposit object: a plain file sealed in 1 MiB
// chunks with the XSalsa20-Poly1305 secret box.
#pragma once

#include <cstdint>
#include <functional>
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
// The same for a container already open as `in`, at its start.
void decrypt(std::span<const std::uint8_t> key, util::Fd in, const std::string& output,
             ui::Reporter& report);

// decrypt() of the container in the regular file open as `in`, its bytes
// hashed in the same read: every byte of the file goes to `container_bytes`
// in order (on one thread at a time) as the chunks are gathered, those past
// the last chunk at the end, and all of them also after a chunk that does
// not open. Once every byte has gone there, `settle` is called on this
// thread before anything else happens: before the output is put in place,
// and before a chunk's error is thrown. What it throws is the call's error,
// and the output never appears.
using ContainerBytes = std::function<void(std::span<const std::uint8_t> bytes)>;
void decrypt_checked(std::span<const std::uint8_t> key, int in, const std::string& output,
                     ui::Reporter& report, const ContainerBytes& container_bytes,
                     const std::function<void()>& settle);

// The container's length for a plain file of `plain_size` bytes: the header,
// then each chunk with its authenticator.
std::uint64_t container_size(std::uint64_t plain_size) noexcept;

// The plain size a container's header announces; fails with "unexpected end
// of file" when the file is shorter than a header, and with the system's
// error when it cannot be read; a file that is no regular one fails as
// util::open_regular says.
std::uint64_t read_plain_size(const std::string& input);
// The same for a container open as `fd` (read at its start).
std::uint64_t read_plain_size(int fd);

// A container read back as its plain bytes in memory only: nothing of it is
// written anywhere, and every buffer that held plain bytes is wiped when it
// goes. Chunks are opened when they are first needed; a few of the last ones
// are kept. Errors name the chunk as decrypt() does: "Decryption error
// (chunk {n}): Cipher bytes fail verification." for a chunk that does not
// open with this key (or was altered), and the secret box layer's reason for
// one too short to be opened (a cut container).
class PlainReader {
 public:
  // Opens `input` (a regular file: util::open_regular) and reads its header;
  // fails as read_plain_size does.
  PlainReader(std::span<const std::uint8_t> key, const std::string& input);
  ~PlainReader();
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  // The size the header announces.
  std::uint64_t plain_size() const noexcept;
  // Fills `buf` from plain offset `offset` on, short only at the plain size.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf);

  // Opens chunk `counter` (counted from 1) into `buf`, which holds a sealed
  // chunk (kSealedChunkSize bytes), and returns its plain bytes, none past
  // the plain size; fails as read_at does. Any number of threads may call it
  // at once, beside read_at and stream: it keeps nothing of the chunk.
  std::span<const std::uint8_t> open_chunk(std::uint64_t counter, std::span<std::uint8_t> buf) const;

  // Reads the container front to back, every byte of the file once: the
  // bytes go to `container_bytes` in order, on the thread that reads them
  // (the header and any bytes past the last chunk included: for a checksum),
  // while the chunks are opened on worker threads, and each chunk's plain
  // bytes are handed to `each` with their offset, in order, on the calling
  // thread. `hashed` ends as the number of bytes handed to `container_bytes`:
  // the file's length unless reading it failed. After the first
  // chunk that does not open, nothing more is handed out but the file is
  // still read to its end for the checksum; then that chunk's error is
  // thrown. Chunks that read_at() opened ahead of this pass, before or while
  // it runs (up to 16 of them, kept as sealed bytes), are not read from the
  // file again.
  using ChunkSink = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> plain)>;
  using BytesSink = std::function<void(std::span<const std::uint8_t> bytes)>;
  void stream(const ChunkSink& each, const BytesSink& container_bytes, std::uint64_t& hashed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbix::crypto::vault
