#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "support/testutil.hpp"
#include "util/dir.hpp"

namespace vorbix::dir {
namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadDir, ListsEveryEntryButDotAndDotDot) {
  test::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "sub").c_str(), 0755), 0);
  test::write_file(tmp / "a.txt", "a");
  test::write_file(tmp / ".hidden", "");
  test::write_file(tmp / "caf\xe9", "not UTF-8");
  const Listing listing = read(tmp.path());
  EXPECT_EQ(sorted(listing.names),
            (std::vector<std::string>{".hidden", "a.txt", "caf\xe9", "sub"}));
  struct stat st{};
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(listing.dev, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(listing.ino, static_cast<std::uint64_t>(st.st_ino));
}

TEST(ReadDir, AnEmptyFolderHasNoNames) {
  test::TempDir tmp;
  EXPECT_TRUE(read(tmp.path()).names.empty());
}

struct FailCase {
  const char* name;
  const char* entry;  // below a folder that holds one file, "file"
  int errnum;
};

class ReadDirFails : public testing::TestWithParam<FailCase> {};

TEST_P(ReadDirFails, WithTheSystemsError) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  try {
    read(tmp / GetParam().entry);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), GetParam().errnum);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadDirFails,
                         testing::Values(FailCase{"Missing", "none", ENOENT},
                                         FailCase{"AFile", "file", ENOTDIR}),
                         vorbix::test::CaseName());

}  // namespace
}  // namespace vorbix::dir
