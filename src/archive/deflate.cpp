#include "archive/deflate.hpp"

#include <algorithm>
#include <new>

#include "util/error.hpp"

namespace vorbix::archive {

PieceDeflater::PieceDeflater(int level) {
  if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

PieceDeflater::~PieceDeflater() { deflateEnd(&z_); }

void PieceDeflater::deflate(std::span<const std::uint8_t> in, bool last,
                            std::vector<std::uint8_t>& out) {
  if (deflateReset(&z_) != Z_OK) throw Error("deflate: cannot reset the stream");
  // deflateBound covers the whole piece; a sync flush adds its empty stored
  // block. The loop below stays right should the bound fall short.
  std::size_t used = out.size();
  out.resize(used + static_cast<std::size_t>(deflateBound(&z_, static_cast<uLong>(in.size()))) + 16);
  z_.next_in = const_cast<Bytef*>(in.data());
  z_.avail_in = static_cast<uInt>(in.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    z_.next_out = out.data() + used;
    z_.avail_out = static_cast<uInt>(out.size() - used);
    const int rc = ::deflate(&z_, flush);
    used = out.size() - z_.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error("deflate: the stream failed");
    // A flush is complete once deflate leaves room in the output.
    if (!last && z_.avail_in == 0 && z_.avail_out > 0) break;
  }
  out.resize(used);
}

std::uint64_t deflated_bound(std::uint64_t size, std::size_t piece) {
  // zlib's bound for any stream (wrapper included, which covers a piece's
  // flush), once per piece; an empty file is one empty piece.
  const std::uint64_t pieces = std::max<std::uint64_t>(1, (size + piece - 1) / piece);
  const std::uint64_t whole = size / piece, rest = size % piece;
  std::uint64_t bound = whole * deflateBound(nullptr, static_cast<uLong>(piece));
  if (rest > 0 || whole == 0) bound += deflateBound(nullptr, static_cast<uLong>(rest));
  return bound + pieces * 5;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0, nullptr, 0);
  // crc32 takes at most 4 GiB at a time.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, std::size_t{1} << 30);
    crc = crc32(crc, bytes.data() + at, static_cast<uInt>(n));
    at += n;
  }
  return static_cast<std::uint32_t>(crc);
}

std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size) {
  return static_cast<std::uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(second_size)));
}

}  // namespace vorbix::archive
