#include "crypto/consume.hpp"

#include <memory>

#include "util/fs.hpp"

namespace vorbix::crypto {

void consume(const Reader& reader, const ChunkSink& sink) {
  // Not cleared first: only the bytes a read has filled are handed on, and
  // clearing 64 KiB for every small file costs more than hashing it.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kConsumeChunk);
  for (;;) {
    std::size_t n = reader(std::span<std::uint8_t>(buffer.get(), kConsumeChunk));
    if (n == 0) return;
    sink(std::span<const std::uint8_t>(buffer.get(), n));
  }
}

Reader fd_reader(int fd) {
  return [fd](std::span<std::uint8_t> buf) { return util::read_some(fd, buf); };
}

}  // namespace vorbix::crypto
