// Md5Pair: two streams fed by two threads, hashed side by side by the
// two-lane scalar kernel on a thread of its own.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/crypto.h>

#include "crypto/md5_lanes.hpp"
#include "crypto/md5_lanes_kernels.hpp"

namespace vorbix::crypto {

namespace {

using md5_kernels::digest_of;
using md5_kernels::kInitialState;
using md5_kernels::pad_end;

// Bytes kept for each stream of a pair, and the blocks hashed in one kernel
// call (small enough that a waiting thread hears soon that there is room).
constexpr std::size_t kPairRoom = 4u << 20;
constexpr std::size_t kPairStep = 512;
// A thread that waits for room goes on once this much is free, not at every
// step (fewer wake-ups).
constexpr std::size_t kPairRefill = 1u << 20;

}  // namespace

struct Md5Pair::Lane {
  // The feeding thread's own: the current stream's length and a block begun.
  std::uint64_t length = 0;
  std::uint8_t tail[128];
  std::size_t tail_length = 0;
  // Shared, under the mutex: the blocks kept (pushed from `pushed` on, hashed
  // up to `hashed`, both counted in bytes from the start) and the state.
  std::unique_ptr<std::uint8_t[]> room = std::make_unique_for_overwrite<std::uint8_t[]>(kPairRoom);
  std::uint64_t pushed = 0, hashed = 0;
  std::uint32_t state[4] = {kInitialState[0], kInitialState[1], kInitialState[2], kInitialState[3]};
  bool waiting = false;  // its thread waits for room or for its digest

  // Whole blocks ready to hash in one piece.
  std::size_t ready() const {
    const auto at = static_cast<std::size_t>(hashed % kPairRoom);
    return static_cast<std::size_t>(std::min<std::uint64_t>(pushed - hashed, kPairRoom - at)) / 64;
  }
  const std::uint8_t* next() const { return room.get() + hashed % kPairRoom; }
};

Md5Pair::Md5Pair() : lane_(std::make_unique<Lane[]>(2)), thread_([this] { run(); }) {}

Md5Pair::~Md5Pair() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  for (std::size_t l = 0; l < 2; ++l) {
    OPENSSL_cleanse(lane_[l].room.get(), kPairRoom);
    OPENSSL_cleanse(lane_[l].tail, sizeof lane_[l].tail);
  }
}

void Md5Pair::run() {
  std::unique_lock lock(mutex_);
  Lane& a = lane_[0];
  Lane& b = lane_[1];
  for (;;) {
    std::size_t na = 0, nb = 0;
    changed_.wait(lock, [&] {
      na = a.ready();
      nb = b.ready();
      // Both together; one alone only while its thread waits for it.
      if (!(na > 0 && nb > 0)) {
        if (!a.waiting) na = 0;
        if (!b.waiting) nb = 0;
        if (na > 0 && nb > 0) nb = 0;
      }
      return stop_ || na > 0 || nb > 0;
    });
    if (stop_) return;
    std::size_t n = kPairStep;
    if (na > 0) n = std::min(n, na);
    if (nb > 0) n = std::min(n, nb);
    const std::uint8_t* data[2] = {na > 0 ? a.next() : nullptr, nb > 0 ? b.next() : nullptr};
    std::uint32_t state[8];
    for (std::size_t w = 0; w < 4; ++w) {
      state[2 * w] = a.state[w];
      state[2 * w + 1] = b.state[w];
    }
    lock.unlock();
    if (na > 0 && nb > 0) {
      md5_kernels::scalar2(state, data, n);
    } else {
      const std::size_t l = na > 0 ? 0 : 1;
      std::uint32_t alone[4] = {state[l], state[2 + l], state[4 + l], state[6 + l]};
      md5_kernels::scalar1(alone, data + l, n);
      for (std::size_t w = 0; w < 4; ++w) state[2 * w + l] = alone[w];
    }
    lock.lock();
    if (na > 0) {
      for (std::size_t w = 0; w < 4; ++w) a.state[w] = state[2 * w];
      a.hashed += 64 * n;
    }
    if (nb > 0) {
      for (std::size_t w = 0; w < 4; ++w) b.state[w] = state[2 * w + 1];
      b.hashed += 64 * n;
    }
    const auto heard = [](const Lane& l) {
      return l.waiting && (l.hashed == l.pushed || kPairRoom - (l.pushed - l.hashed) >= kPairRefill);
    };
    if ((na > 0 && heard(a)) || (nb > 0 && heard(b))) changed_.notify_all();
  }
}

void Md5Pair::push(std::size_t lane, std::span<const std::uint8_t> blocks) {
  Lane& l = lane_[lane];
  std::unique_lock lock(mutex_);
  while (!blocks.empty()) {
    if (l.pushed - l.hashed == kPairRoom) {
      l.waiting = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return kPairRoom - (l.pushed - l.hashed) >= kPairRefill; });
      l.waiting = false;
    }
    // The room past what is kept is this thread's alone.
    const auto at = static_cast<std::size_t>(l.pushed % kPairRoom);
    const std::size_t piece = std::min(
        {blocks.size(), static_cast<std::size_t>(kPairRoom - (l.pushed - l.hashed)), kPairRoom - at});
    lock.unlock();
    std::memcpy(l.room.get() + at, blocks.data(), piece);
    blocks = blocks.subspan(piece);
    lock.lock();
    l.pushed += piece;
    changed_.notify_all();
  }
}

void Md5Pair::update(std::size_t lane, std::span<const std::uint8_t> bytes) {
  Lane& l = lane_[lane];
  l.length += bytes.size();
  if (l.tail_length > 0) {
    const std::size_t take = std::min(64 - l.tail_length, bytes.size());
    std::memcpy(l.tail + l.tail_length, bytes.data(), take);
    l.tail_length += take;
    bytes = bytes.subspan(take);
    if (l.tail_length < 64) return;
    push(lane, {l.tail, 64});
    l.tail_length = 0;
  }
  if (const std::size_t whole = bytes.size() / 64 * 64; whole > 0) {
    push(lane, bytes.first(whole));
    bytes = bytes.subspan(whole);
  }
  if (!bytes.empty()) std::memcpy(l.tail, bytes.data(), bytes.size());
  l.tail_length = bytes.size();
}

Md5Digest Md5Pair::finish(std::size_t lane) {
  Lane& l = lane_[lane];
  push(lane, {l.tail, pad_end(l.tail, l.tail_length, l.length)});
  OPENSSL_cleanse(l.tail, sizeof l.tail);
  l.tail_length = 0;
  l.length = 0;
  std::unique_lock lock(mutex_);
  l.waiting = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return l.hashed == l.pushed; });
  l.waiting = false;
  const Md5Digest digest = digest_of(l.state, 1);
  std::copy_n(kInitialState, 4, l.state);
  return digest;
}

}  // namespace vorbix::crypto
