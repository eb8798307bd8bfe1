// The plain archive inside a deposit object as a byte source read from
// several threads at once: every read gives the plain bytes, across chunk
// borders and up to the end, and a chunk that does not open fails the read
// that needs it with the vault's error.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "archive/plain_source.hpp"
#include "crypto/vault.hpp"
#include "ui/reporter.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::archive {
namespace {

constexpr std::size_t kMiB = crypto::vault::kChunkSize;

struct Sealed {
  std::string plain;
  crypto::SecretBytes key;
};

Sealed seal(const test::TempDir& dir, std::size_t size) {
  Sealed s;
  std::mt19937 rng(static_cast<unsigned>(size));
  s.plain.resize(size);
  for (char& c : s.plain) c = static_cast<char>(rng());
  test::write_file(dir / "plain", s.plain);
  ui::NullReporter quiet;
  s.key = crypto::vault::encrypt(dir / "plain", dir / "c.bin", quiet);
  return s;
}

std::string read(PlainSource& source, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> buf(length);
  buf.resize(source.read_at(offset, buf));
  return {buf.begin(), buf.end()};
}

TEST(PlainSource, ReadsFromManyThreadsGiveThePlainBytes) {
  test::TempDir dir;
  const Sealed s = seal(dir, 3 * kMiB + kMiB / 3);
  const crypto::vault::PlainReader reader(s.key.span(), dir / "c.bin");
  PlainSource source(reader);
  ASSERT_EQ(source.size(), s.plain.size());
  // Each thread reads its own places, back and forth over the chunks (more
  // of them than a thread keeps), in pieces that cross chunk borders.
  std::vector<std::thread> threads;
  std::vector<std::string> wrong(6);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 40; ++i) {
        const std::uint64_t offset = rng() % (s.plain.size() + 10);
        const std::size_t length = 1 + rng() % (kMiB + 100);
        const std::string want =
            offset >= s.plain.size() ? std::string() : s.plain.substr(offset, length);
        if (read(source, offset, length) != want) wrong[t] += std::to_string(offset) + " ";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& w : wrong) EXPECT_EQ(w, "");
  EXPECT_EQ(read(source, s.plain.size() - 3, 10), s.plain.substr(s.plain.size() - 3));
  EXPECT_EQ(read(source, s.plain.size(), 10), "");
}

TEST(PlainSource, AChunkThatDoesNotOpenFailsTheReadThatNeedsIt) {
  test::TempDir dir;
  const Sealed s = seal(dir, 2 * kMiB + 10);
  {
    // A byte of the second chunk's sealed bytes changed.
    std::fstream f(dir / "c.bin", std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(crypto::vault::kHeaderSize + crypto::vault::kSealedChunkSize + 100);
    f.seekg(at);
    const int c = f.get();
    f.seekp(at);
    f.put(static_cast<char>(c ^ 1));
  }
  const crypto::vault::PlainReader reader(s.key.span(), dir / "c.bin");
  PlainSource source(reader);
  EXPECT_EQ(read(source, 0, 100), s.plain.substr(0, 100));
  EXPECT_EQ(read(source, 2 * kMiB, 10), s.plain.substr(2 * kMiB, 10));
  try {
    read(source, kMiB - 5, 10);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Decryption error (chunk 2): Cipher bytes fail verification.");
  }
}

}  // namespace
}  // namespace vorbix::archive
