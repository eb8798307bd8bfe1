// A byte source for the ZIP reader beyond a file of its own: the plain
// archive inside a deposit object, opened chunk by chunk as it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "archive/byte_source.hpp"
#include "crypto/vault.hpp"

namespace vorbix::archive {

// The plain archive that `reader` opens, read from any number of threads at
// once (read_zip_shared): each thread opens the chunks it reads itself and
// keeps the last two it opened, wiped when the source goes. Nothing of it is
// written anywhere.
class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(const crypto::vault::PlainReader& reader);
  ~PlainSource() override;
  PlainSource(const PlainSource&) = delete;
  PlainSource& operator=(const PlainSource&) = delete;

  std::uint64_t size() const override { return reader_.plain_size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;

 private:
  struct Chunks;  // one thread's
  Chunks& mine();

  const crypto::vault::PlainReader& reader_;
  std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<Chunks>> threads_;
};

}  // namespace vorbix::archive
