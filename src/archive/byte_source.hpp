// Where the ZIP reader reads an archive's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorbix::archive {

// Where an archive's bytes come from when they are not a file of their own
// (an archive decrypted while it is read, held in memory only). Reads may
// come at any offset, in any order, from one thread at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The archive's length in bytes.
  virtual std::uint64_t size() const = 0;
  // Fills `buf` from `offset` on, short only at the end; throws what made a
  // read fail.
  virtual std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
};

}  // namespace vorbix::archive
