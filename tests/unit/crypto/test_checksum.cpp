#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crypto/checksum.hpp"
#include "crypto/consume.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::crypto {
namespace {

using test::TempDir;

// Sizes around the 64 KiB chunk of consume(); md5sum is the outside reference.
TEST(CalculateFileChecksum, MatchesMd5sum) {
  TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string path = dir / ("f" + std::to_string(size));
    test::write_file(path, content);
    const auto r = test::sh("md5sum '" + path + "' | cut -c1-32");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(calculate_file_checksum(path) + "\n", r.out);
  }
}

TEST(CalculateFileChecksum, EmptyFileIsMd5OfNothing) {
  TempDir dir;
  test::write_file(dir / "empty", "");
  EXPECT_EQ(calculate_file_checksum(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CalculateFileChecksum, Errors) {
  TempDir dir;
  try {
    calculate_file_checksum("no/such/file");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Checksum of 'no/such/file' failed: No such file or directory");
  }
  // A folder opens, and the first read fails with the system's error.
  try {
    calculate_file_checksum(dir.path());
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "Is a directory");
  }
}

TEST(Consume, ShortReadsGiveTheSameBytesInOrder) {
  std::string data(200000, 'a');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  std::size_t pos = 0;
  // A reader that never returns more than 1000 bytes at a time.
  Reader reader = [&](std::span<std::uint8_t> buf) {
    std::size_t n = std::min({buf.size(), data.size() - pos, std::size_t{1000}});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  };
  std::string seen;
  consume(reader, [&](std::span<const std::uint8_t> chunk) {
    EXPECT_LE(chunk.size(), kConsumeChunk);
    seen.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  });
  EXPECT_EQ(seen, data);
}

TEST(Consume, SinkErrorStopsReading) {
  int reads = 0;
  Reader reader = [&](std::span<std::uint8_t> buf) {
    ++reads;
    return buf.size();
  };
  EXPECT_THROW(consume(reader, [](auto) { throw Error("stop"); }), Error);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace vorbix::crypto
