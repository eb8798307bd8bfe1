#include "crypto/consume.hpp"

#include <vector>

#include "fsutil.hpp"

namespace vorbix::crypto {

void consume(const Reader& reader, const ChunkSink& sink) {
  std::vector<std::uint8_t> buffer(kConsumeChunk, 0);
  for (;;) {
    std::size_t n = reader(buffer);
    if (n == 0) return;
    sink(std::span<const std::uint8_t>(buffer.data(), n));
  }
}

Reader fd_reader(int fd) {
  return [fd](std::span<std::uint8_t> buf) { return fs::read_some(fd, buf); };
}

}  // namespace vorbix::crypto
