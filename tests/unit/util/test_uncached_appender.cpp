// Appending past the page cache: whatever the pieces the bytes come in, the
// committed file holds them exactly, on a disk's file system (O_DIRECT, in
// aligned blocks and an end through the cache), on tmpfs (whatever it
// allows), and on a device written in place; a temporary file that is not
// committed leaves the target as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testutil.hpp"
#include "util/atomic_file.hpp"
#include "util/uncached_appender.hpp"

namespace vorbix::util {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Pieces {
  const char* name;
  std::vector<std::size_t> sizes;
};

std::string appended(const std::string& target, const std::vector<std::size_t>& sizes,
                     bool* uncached = nullptr) {
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  const std::string bytes = test::pseudo_random(total);
  AtomicFile file(target);
  UncachedAppender out(file);
  if (uncached) *uncached = out.uncached();
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    out.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n));
    at += n;
  }
  out.finish();
  file.commit();
  return bytes;
}

class UncachedPieces : public testing::TestWithParam<Pieces> {};

TEST_P(UncachedPieces, TheFileHoldsEveryByteInOrder) {
  const std::vector<std::size_t>& sizes = GetParam().sizes;
  test::TempDir disk;
  const std::string on_disk = appended(disk / "out.zip", sizes);
  EXPECT_TRUE(test::read_file(disk / "out.zip") == on_disk);

  const std::string shm = "/dev/shm/vorbix-uncached-" + std::to_string(::getpid());
  std::filesystem::remove(shm);
  const std::string on_tmpfs = appended(shm, sizes);
  EXPECT_TRUE(test::read_file(shm) == on_tmpfs);
  std::filesystem::remove(shm);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UncachedPieces,
    testing::Values(Pieces{"Nothing", {}}, Pieces{"OneByte", {1}},
                    Pieces{"BlockLessOne", {4095}}, Pieces{"Block", {4096}},
                    Pieces{"BlockPlusOne", {4097}}, Pieces{"AStage", {kMiB}},
                    Pieces{"AStagePlusOne", {kMiB + 1}},
                    Pieces{"ChunksAndAShortEnd", {kMiB, kMiB, kMiB, 12345}},
                    Pieces{"OddPieces", {1, 4095, 7, kMiB - 3, 2 * kMiB + 9, 100, 4096}}),
    test::CaseName{});

// Past the cache exactly where the file system opens a file for O_DIRECT.
TEST(UncachedAppender, GoesPastTheCacheWhereTheFileSystemAllows) {
  const test::TempDir disk;
  for (const std::string& folder : {std::string(disk.path()), std::string("/dev/shm")}) {
    SCOPED_TRACE(folder);
    const std::string probe = folder + "/vorbix-probe-" + std::to_string(::getpid());
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_DIRECT | O_CLOEXEC, 0600);
    const bool allowed = fd >= 0;
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(probe);
    bool uncached = false;
    (void)appended(probe, {kMiB + 5}, &uncached);
    EXPECT_EQ(uncached, allowed);
    std::filesystem::remove(probe);
  }
}

TEST(UncachedAppender, ADeviceWrittenInPlaceTakesTheBytesInTurn) {
  AtomicFile file("/dev/null");
  ASSERT_TRUE(file.direct());
  UncachedAppender out(file);
  EXPECT_FALSE(out.uncached());
  const std::string bytes = test::pseudo_random(kMiB + 17);
  out.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  out.finish();
  file.commit();
}

TEST(UncachedAppender, WithoutCommitTheTargetStaysAsItWas) {
  test::TempDir dir;
  test::write_file(dir / "out.zip", "earlier");
  {
    AtomicFile file(dir / "out.zip");
    UncachedAppender out(file);
    const std::string bytes = test::pseudo_random(3 * kMiB);
    out.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    out.finish();
  }
  EXPECT_EQ(test::read_file(dir / "out.zip"), "earlier");
  EXPECT_EQ(test::listing(dir.path()), std::vector<std::string>{"out.zip"});
}

}  // namespace
}  // namespace vorbix::util
