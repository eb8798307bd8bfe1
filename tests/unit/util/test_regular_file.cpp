// Input files that must be regular files, read up to a bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testutil.hpp"
#include "util/regular_file.hpp"

namespace vorbix::util {
namespace {

struct BoundCase {
  const char* name;
  std::size_t size;
  std::size_t limit;
  std::string error;  // empty: read whole; "{path}" stands for the file's path
};

class SmallFile : public testing::TestWithParam<BoundCase> {};

TEST_P(SmallFile, IsReadWholeUpToItsLimit) {
  const auto& c = GetParam();
  test::TempDir dir;
  const std::string path = dir / "f";
  const std::string text = test::pseudo_random(c.size);
  test::write_file(path, text);
  std::string expected = c.error;
  if (const auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
  if (expected.empty()) {
    EXPECT_EQ(read_small_file(path, "een sleutelbestand", c.limit), text);
  } else {
    EXPECT_EQ(test::error_of([&] { read_small_file(path, "een sleutelbestand", c.limit); }), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallFile,
    testing::Values(BoundCase{"Empty", 0, 10, ""}, BoundCase{"AtTheLimit", 10, 10, ""},
                    BoundCase{"AByteOver", 11, 10,
                              "'{path}' is te groot voor een sleutelbestand (meer dan 10 bytes)"},
                    BoundCase{"AtOneMiB", kSmallFileLimit, kSmallFileLimit, ""},
                    BoundCase{"TwoMiB", 2 * kSmallFileLimit, kSmallFileLimit,
                              "'{path}' is te groot voor een sleutelbestand (meer dan 1 MiB)"}),
    test::CaseName{});

// A regular file whose size the system gives as 0 (a file of /proc) is read
// whole all the same, and refused once it runs past the limit.
TEST(SmallFile, ASizeOfZeroDoesNotStopTheReadOrTheBound) {
  const std::string path = "/proc/self/mountinfo";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(st.st_size, 0);
  const std::string whole = read_small_file(path, "een bestand");
  EXPECT_GT(whole.size(), 20u);
  EXPECT_EQ(test::error_of([&] { read_small_file(path, "een bestand", 20); }),
            "'" + path + "' is te groot voor een bestand (meer dan 20 bytes)");
}

TEST(OpenRegular, OtherKindsAreRefusedWithoutWaiting) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // no writer, ever
  test::make_dirs(dir / "folder");
  test::write_file(dir / "file", "contents");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir / "pipe", "'" + dir / "pipe" + "' is geen gewoon bestand maar een named pipe"},
      {"/dev/null", "'/dev/null' is geen gewoon bestand maar een apparaat"},
      {dir / "folder", "Is a directory"},
      {dir / "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(test::error_of([&] { open_regular(c.path); }), c.error);
  }
  // A regular file is handed over blocking, at its start.
  const Fd fd = open_regular(dir / "file");
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  char head[4] = {};
  EXPECT_EQ(::read(fd.get(), head, sizeof head), 4);
  EXPECT_EQ(std::string(head, 4), "cont");
}

}  // namespace
}  // namespace vorbix::util
