#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <vector>

#include "support/testutil.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"

namespace vorbix::util {
namespace {

// Folder order is up to the file system, so names are sorted before comparing. The parameter is a
// copy, which leaves the caller's listing untouched.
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
  const Listing listing = read_folder(tmp.path());
  EXPECT_EQ(sorted(listing.names),
            (std::vector<std::string>{".hidden", "a.txt", "caf\xe9", "sub"}));
  struct stat st{};
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(listing.dev, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(listing.ino, static_cast<std::uint64_t>(st.st_ino));
}

TEST(ReadDir, AnEmptyFolderHasNoNames) {
  test::TempDir tmp;
  EXPECT_TRUE(read_folder(tmp.path()).names.empty());
}

// Makes `levels` nested folders named `name` below `root` through
// descriptors (the whole path may pass PATH_MAX) and returns their path
// relative to `root`.
std::string make_deep(const std::string& root, const std::string& name, int levels) {
  std::string rel;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
    // The child is opened before its parent is closed, so at most two of these descriptors are
    // open at once and 3,000 levels cannot exhaust the process limit.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    // Three levels of "d" give "d/d/d", with no leading separator, so the result can be resolved
    // from a descriptor of the root.
    rel += (rel.empty() ? "" : "/") + name;
  }
  const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ::close(fd);
  return rel;
}

// Paths past the system's limit are reached through open folders: from the
// working folder, from an open base, absolute, with doubled separators and
// one after the other in the same folder and in another branch.
TEST(Resolver, ReachesPathsOfAnyLength) {
  test::TempDir tmp;
  const std::string names = make_deep(tmp.path(), std::string(255, 'n'), 24);  // 6,144 bytes
  const std::string dots = make_deep(tmp.path(), "d", 3000);                    // 6,000 bytes
  const int base = ::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  struct Case {
    const char* name;
    int base;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"long names from a base", base, names},
      {"3,000 levels from a base", base, dots},
      {"absolute", AT_FDCWD, tmp.path() + "/" + dots},
      {"doubled separators", base, "d//" + dots.substr(2) + "/"},
  };
  Resolver at(AT_FDCWD);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.folder.size(), 4096u);
    Resolver from(c.base);
    for (Resolver* r : {&from, &at}) {
      if (r == &at && c.base != AT_FDCWD) continue;
      struct stat st{};
      ASSERT_EQ(r->stat(c.folder, st), 0) << errno;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      const Listing listing = read_folder_at(*r, c.folder);
      EXPECT_EQ(listing.names, std::vector<std::string>{"f.txt"});
      EXPECT_EQ(listing.dev, static_cast<std::uint64_t>(st.st_dev));
      EXPECT_EQ(listing.ino, static_cast<std::uint64_t>(st.st_ino));
      const std::string file = c.folder + (c.folder.ends_with('/') ? "" : "/") + "f.txt";
      ASSERT_EQ(r->stat(file, st, AT_SYMLINK_NOFOLLOW), 0) << errno;
      EXPECT_EQ(st.st_size, 4);
      const int fd = r->open(file, O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << errno;
      char buf[8] = {};
      EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
      EXPECT_EQ(std::string(buf), "deep");
      ::close(fd);
      // A short path after a long one is the system's own again.
      EXPECT_EQ(r->stat(c.base == AT_FDCWD ? tmp.path() : ".", st), 0);
    }
  }
  // Errors along the way are the system's.
  Resolver from(base);
  struct stat st{};
  errno = 0;
  EXPECT_EQ(from.stat(dots + "/missing/" + dots, st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(from.stat(dots + "/f.txt/" + dots, st), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(from.stat(dots + "/missing", st), -1);
  EXPECT_EQ(errno, ENOENT);
  try {
    read_folder_at(from, dots + "/none");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  ::close(base);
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
    read_folder(tmp / GetParam().entry);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), GetParam().errnum);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadDirFails,
                         testing::Values(FailCase{"Missing", "none", ENOENT},
                                         FailCase{"AFile", "file", ENOTDIR}),
                         vorbix::test::CaseName());

// A hidden entry is left out of the listings of its own folder only, by
// any path to it, for as long as it is hidden; its type goes with it.
TEST(ReadDir, LeavesOutAHiddenEntryOfThatFolderWhileItIsHidden) {
  test::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "other").c_str(), 0755), 0);
  for (const char* folder : {"out", "other"}) {
    test::write_file(tmp / folder + "/.lock", "");
    test::write_file(tmp / folder + "/a.txt", "a");
  }
  ASSERT_EQ(::symlink("out", (tmp / "link").c_str()), 0);
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "out").c_str(), &st), 0);
  const std::vector<std::string> both = {".lock", "a.txt"};
  {
    const HiddenEntry hidden(st.st_dev, st.st_ino, ".lock");
    for (const char* path : {"out", "link", "out/."}) {
      const Listing listing = read_folder(tmp / path);
      EXPECT_EQ(listing.names, std::vector<std::string>{"a.txt"}) << path;
      EXPECT_EQ(listing.types.size(), 1u) << path;
    }
    EXPECT_EQ(sorted(read_folder(tmp / "other").names), both);
  }
  EXPECT_EQ(sorted(read_folder(tmp / "out").names), both);
}

}  // namespace
}  // namespace vorbix::util
