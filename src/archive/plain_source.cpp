/*
 * Serves reads at any offset by opening the chunks they touch and copying out the plain bytes.
 * Each read first finds the calling thread's own cache; the lock covers just that lookup, so
 * threads open chunks in parallel.
 */
#include "archive/plain_source.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <sodium.h>

namespace vorbix::archive {

struct PlainSource::Chunks {
  struct Slot {
    std::uint64_t counter = 0;  // 0: empty
    std::uint64_t used = 0;
    std::span<const std::uint8_t> plain;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(crypto::vault::kSealedChunkSize);
  };

  ~Chunks() {
    for (Slot& s : slots) sodium_memzero(s.buf.data(), s.buf.size());
  }

  // Chunk `counter`'s plain bytes: kept, or opened into the slot used least
  // lately.
  std::span<const std::uint8_t> chunk(const crypto::vault::PlainReader& reader, std::uint64_t counter) {
    Slot* slot = &slots[0];
    for (Slot& s : slots) {
      if (s.counter == counter) {
        s.used = ++clock;
        return s.plain;
      }
      // Empty slots have used 0 and the clock's first tick is 1, so they are filled before an
      // opened chunk is replaced.
      if (s.used < slot->used) slot = &s;
    }
    // Should open_chunk throw, the slot must not still pass for its old chunk.
    slot->counter = 0;
    slot->plain = reader.open_chunk(counter, slot->buf);
    slot->counter = counter;
    slot->used = ++clock;
    return slot->plain;
  }

  std::array<Slot, 2> slots;
  std::uint64_t clock = 0;
};

PlainSource::PlainSource(const crypto::vault::PlainReader& reader) : reader_(reader) {}
PlainSource::~PlainSource() = default;

PlainSource::Chunks& PlainSource::mine() {
  std::lock_guard lock(mutex_);
  std::unique_ptr<Chunks>& chunks = threads_[std::this_thread::get_id()];
  if (!chunks) chunks = std::make_unique<Chunks>();
  // Stays valid after the unlock: map insertions by other threads do not move the heap object.
  return *chunks;
}

std::size_t PlainSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  Chunks& chunks = mine();
  std::size_t filled = 0;
  while (filled < buf.size() && offset < size()) {
    // Counters start at 1, as 0 marks an empty slot: offset kChunkSize + 5 is byte 5 of chunk 2.
    const std::uint64_t counter = offset / crypto::vault::kChunkSize + 1;
    const std::span<const std::uint8_t> plain = chunks.chunk(reader_, counter);
    const auto within = static_cast<std::size_t>(offset % crypto::vault::kChunkSize);
    // Ends the read short, and keeps the subtraction below from wrapping.
    if (within >= plain.size()) break;
    const std::size_t n = std::min(buf.size() - filled, plain.size() - within);
    std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(within), n,
                buf.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += n;
    offset += n;
  }
  return filled;
}

}  // namespace vorbix::archive
