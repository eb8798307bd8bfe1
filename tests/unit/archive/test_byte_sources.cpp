// The byte sources the ZIP reader reads through beside a pass over the same
// bytes: an archive file read once (its end read ahead and kept, within a
// bound) and an archive streamed past in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/byte_sources.hpp"
#include "util/regular_file.hpp"
#include "support/testutil.hpp"

namespace vorbix::io {
namespace {

constexpr std::size_t kSize = 1000;

std::string pattern(char base) {
  std::string s(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>(base + static_cast<char>(i % 23));
  return s;
}

std::string ahead(ArchiveBytes& bytes, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  buf.resize(bytes.ahead(offset, buf));
  return {buf.begin(), buf.end()};
}

// The whole file through next(), in pieces of `step` bytes.
std::string front_to_back(ArchiveBytes& bytes, std::size_t step) {
  std::string out;
  std::vector<std::uint8_t> buf(step);
  for (;;) {
    const std::size_t n = bytes.next(out.size(), buf);
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < step) return out;
  }
}

struct Range {
  std::uint64_t offset;
  std::size_t size;
};

struct AheadCase {
  const char* name;
  std::size_t limit;             // of the bytes kept ahead
  std::vector<Range> reads;      // ahead of the pass, in this order
  std::size_t kept;              // bytes kept after them
  std::vector<Range> old_bytes;  // where the pass sees the bytes the reads saw
};

class ArchiveBytesAhead : public testing::TestWithParam<AheadCase> {};

// The file is rewritten after the reads ahead: the pass sees the kept bytes
// where they were kept and the file's new bytes everywhere else.
TEST_P(ArchiveBytesAhead, KeepsWhatTheBoundAllowsAndTheFileElse) {
  const AheadCase& c = GetParam();
  test::TempDir dir;
  const std::string path = dir / "a.zip";
  const std::string before = pattern('a'), after = pattern('A');
  test::write_file(path, before);
  ArchiveBytes bytes(fs::open_regular(path), kSize, c.limit);
  for (const Range& r : c.reads) {
    EXPECT_EQ(ahead(bytes, r.offset, r.size), before.substr(r.offset, r.size));
  }
  EXPECT_EQ(bytes.kept_bytes(), c.kept);
  test::write_file(path, after);
  // A read ahead within what is kept is served from it.
  if (c.kept > 0) {
    EXPECT_EQ(ahead(bytes, c.reads[0].offset, 10), before.substr(c.reads[0].offset, 10));
  }

  std::string expected = after;
  for (const Range& r : c.old_bytes) expected.replace(r.offset, r.size, before.substr(r.offset, r.size));
  EXPECT_EQ(front_to_back(bytes, 64), expected);
  // All of it passed: nothing is kept any more, and a read behind the pass
  // goes to the file.
  EXPECT_EQ(bytes.kept_bytes(), 0u);
  if (!c.reads.empty()) {
    EXPECT_EQ(ahead(bytes, c.reads[0].offset, 10), after.substr(c.reads[0].offset, 10));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveBytesAhead,
    testing::Values(
        AheadCase{"NothingAhead", ArchiveBytes::kAheadLimit, {}, 0, {}},
        AheadCase{"EndAndDirectoryKept", ArchiveBytes::kAheadLimit, {{978, 22}, {800, 178}},
                  200, {{800, 200}}},
        AheadCase{"PastTheBoundNotKept", 150, {{900, 100}, {700, 100}, {880, 20}}, 120,
                  {{880, 120}}},
        AheadCase{"BoundOfNothing", 0, {{900, 100}}, 0, {}},
        AheadCase{"PastTheEnd", ArchiveBytes::kAheadLimit, {{990, 50}}, 10, {{990, 10}}}),
    vorbix::test::CaseName());

TEST(StreamedArchive, ReadsInOrderWhatIsPushedAndElsewhereWhatLiesAhead) {
  const std::uint64_t size = StreamedArchive::kWindow * 3 + 5;
  std::vector<std::uint8_t> all(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::size_t elsewhere = 0;
  StreamedArchive streamed(size, [&](std::uint64_t offset, std::span<std::uint8_t> buf) {
    ++elsewhere;
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(offset), buf.size(), buf.begin());
    return buf.size();
  });
  std::thread pusher([&] {
    for (std::size_t at = 0; at < all.size(); at += 4096) {
      streamed.push(std::span(all).subspan(at, std::min<std::size_t>(4096, all.size() - at)));
    }
    streamed.close();
  });
  // The end first, as the ZIP reader reads it: beyond the window.
  std::vector<std::uint8_t> end(5);
  EXPECT_EQ(streamed.read_at(size - 5, end), 5u);
  EXPECT_EQ(elsewhere, 1u);
  streamed.done_before(0, size);  // one entry, the whole archive
  std::vector<std::uint8_t> got, buf(100000);
  while (got.size() < all.size()) {
    const std::size_t n = streamed.read_at(got.size(), std::span(buf).first(
        std::min<std::size_t>(buf.size(), all.size() - got.size())));
    ASSERT_GT(n, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  streamed.finish();
  pusher.join();
  EXPECT_EQ(elsewhere, 1u);
  EXPECT_TRUE(got == all);
}

}  // namespace
}  // namespace vorbix::io
