// Raw deflate in pieces that join into one stream, so that the pieces of one
// large file are compressed on several cores at once: each piece is deflated
// from a fresh stream (it refers to no byte before it), and every piece but a
// file's last ends with a sync flush (an empty stored block that ends on a
// byte boundary, no final block), so the pieces written one after the other
// are the file's one deflate stream. zlib does this; a whole-buffer
// compressor cannot end a piece short of a final block.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorbix::archive {

// The deflated archive's settings: the fastest zlib level (source text
// compresses to about a quarter at it; the higher levels win a few percent
// for several times the work) and the piece a file is split into (each
// piece in flight holds it twice, read and deflated; a fresh stream per
// piece loses next to nothing against deflate's 32 KiB window).
inline constexpr int kDeflateLevel = 1;
inline constexpr std::size_t kDeflatePiece = std::size_t{256} << 10;

// One deflate stream, reset for each piece.
class PieceDeflater {
 public:
  explicit PieceDeflater(int level = kDeflateLevel);
  ~PieceDeflater();
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  // Appends the deflated `in` to `out`: ended with a final block when
  // `last`, with a sync flush otherwise.
  void deflate(std::span<const std::uint8_t> in, bool last, std::vector<std::uint8_t>& out);

 private:
  z_stream z_{};
};

// At least the size of a file of `size` bytes deflated in pieces of
// `piece` bytes, whatever its contents.
std::uint64_t deflated_bound(std::uint64_t size, std::size_t piece = kDeflatePiece);

// The CRC-32 of `bytes`, and that of two runs of bytes joined from theirs
// (the second one `second_size` bytes long).
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);
std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

}  // namespace vorbix::archive
