// Streams a reader to its end in 64 KiB chunks; used by the checksum and the
// signature code so that no file is ever held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace vorbix::crypto {

inline constexpr std::size_t kConsumeChunk = 65536;

// Fills the span with up to span.size() bytes and returns how many; 0 is the
// end of input. Throws on a read error.
using Reader = std::function<std::size_t(std::span<std::uint8_t>)>;
// Receives each chunk read, in order; may throw to stop.
using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;

// Reads `reader` to its end, passing each chunk actually read to `sink`.
// The first read error or sink error ends it unchanged.
void consume(const Reader& reader, const ChunkSink& sink);

// A Reader over an open file descriptor.
Reader fd_reader(int fd);

}  // namespace vorbix::crypto
