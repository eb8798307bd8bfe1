#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "support/testutil.hpp"

namespace vorbix::util {
namespace {

using test::TempDir;

using test::listing;
using test::mode_of;
using test::error_of;

// Turns unnamed temporary files off for one scope, to exercise the named form.
class NamedTemporaries {
 public:
  explicit NamedTemporaries(bool named) { detail::allow_unnamed(!named); }
  ~NamedTemporaries() { detail::allow_unnamed(true); }
};

// Both forms of the temporary file: while it is written nothing but what was
// there before is visible under the target's name, and no name grows with
// the target's (a 250-byte name plus a suffix would exceed the 255-byte limit).
TEST(AtomicFile, CommitPutsTheFileInPlace) {
  struct Case {
    bool named;
    std::string target;
    const char* before;  // nullptr: no file there yet
  };
  const std::string long_name(250, 'n');
  for (const Case& c : {Case{false, "out.zip", nullptr}, Case{false, "out.zip", "old"},
                        Case{true, "out.zip", nullptr}, Case{true, "out.zip", "old"},
                        Case{false, long_name, "old"}, Case{true, long_name, nullptr},
                        Case{true, long_name, "old"}}) {
    SCOPED_TRACE(testing::Message() << "named " << c.named << ", " << c.target.size()
                                    << "-byte name, before: " << (c.before ? c.before : "none"));
    TempDir dir;
    const NamedTemporaries mode(c.named);
    if (c.before) test::write_file(dir / c.target, c.before);
    {
      AtomicFile f(dir / c.target);
      f.write(std::string_view("hello "));
      f.write(std::string_view("world"));
      EXPECT_EQ(c.before ? test::read_file(dir / c.target) : "", c.before ? c.before : "");
      EXPECT_EQ(test::exists(dir / c.target), c.before != nullptr);
      if (c.named) {
        EXPECT_EQ(std::filesystem::path(f.temp_path()).parent_path(), dir.path());
        EXPECT_EQ(std::filesystem::path(f.temp_path()).filename().string().size(), 24u);
        EXPECT_EQ(listing(dir.path()).size(), c.before ? 2u : 1u);
      } else {
        EXPECT_EQ(f.temp_path(), "");
        EXPECT_EQ(listing(dir.path()).size(), c.before ? 1u : 0u);
      }
      f.commit();
    }
    EXPECT_EQ(test::read_file(dir / c.target), "hello world");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{c.target});
  }
}

// A private key's file has exactly its mode, whatever an earlier file had.
TEST(AtomicFile, ReplacingTheModeIgnoresTheExistingFile) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named);
    TempDir dir;
    const NamedTemporaries mode(named);
    test::write_file(dir / "private.key", "old");
    ::chmod((dir / "private.key").c_str(), 0644);
    {
      AtomicFile f(dir / "private.key", 0600, ExistingMode::kPrivate);
      EXPECT_EQ(mode_of(f.temp_path().empty() ? fmt::format("/proc/self/fd/{}", f.fd())
                                              : f.temp_path()),
                0600u);
      f.commit();
    }
    EXPECT_EQ(mode_of(dir / "private.key"), 0600u);
  }
}

// Positioned writes land at their offsets whatever their order; reading at a
// position stops at the end of the file.
TEST(AtomicFile, WritesAtPositionsInAnyOrder) {
  TempDir dir;
  {
    AtomicFile f(dir / "out.zip");
    f.write_at(6, std::span(reinterpret_cast<const std::uint8_t*>("world"), 5));
    f.write_at(0, std::span(reinterpret_cast<const std::uint8_t*>("hello "), 6));
    f.write_at(11, std::span(reinterpret_cast<const std::uint8_t*>("!"), 1));
    EXPECT_FALSE(test::exists(dir / "out.zip"));
    f.commit();
  }
  EXPECT_EQ(test::read_file(dir / "out.zip"), "hello world!");

  const Fd in = open_read(dir / "out.zip");
  ASSERT_TRUE(in);
  struct Case {
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  };
  for (const Case& c : {Case{0, 5, "hello"}, Case{6, 10, "world!"}, Case{12, 4, ""},
                        Case{40, 4, ""}}) {
    std::string buf(c.want, '\0');
    const std::size_t n =
        read_full_at(in.get(), std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()),
                     c.offset);
    EXPECT_EQ(buf.substr(0, n), c.got) << c.offset;
  }
  // The descriptor's own offset is left where it was.
  char first = 0;
  EXPECT_EQ(::read(in.get(), &first, 1), 1);
  EXPECT_EQ(first, 'h');
}

TEST(AtomicFile, WithoutCommitNothingIsLeft) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named);
    TempDir dir;
    const NamedTemporaries mode(named);
    {
      AtomicFile f(dir / "out.zip");
      f.write(std::string_view("partial"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(AtomicFile, WithoutCommitAnExistingFileStaysAsItWas) {
  TempDir dir;
  test::write_file(dir / "out.zip", "precious");
  {
    AtomicFile f(dir / "out.zip");
    f.write(std::string_view("partial"));
  }
  EXPECT_EQ(test::read_file(dir / "out.zip"), "precious");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.zip"});
}

TEST(AtomicFile, NewFileHasTheModeLessTheUmaskAndExistingKeepsItsOwn) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  {
    AtomicFile f(dir / "new");
    f.commit();
  }
  EXPECT_EQ(mode_of(dir / "new"), 0666u & ~mask);
  test::write_file(dir / "old", "x");
  ::chmod((dir / "old").c_str(), 0604);
  {
    AtomicFile f(dir / "old");
    f.commit();
  }
  EXPECT_EQ(mode_of(dir / "old"), 0604u);
}

TEST(AtomicFile, ASymbolicLinkIsFollowed) {
  TempDir dir;
  test::write_file(dir / "real", "old");
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  {
    AtomicFile f(dir / "link");
    f.write(std::string_view("new"));
    f.commit();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(test::read_file(dir / "real"), "new");
}

TEST(AtomicFile, RelativeTargetWithoutFolder) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    AtomicFile f("plain.txt");
    f.write(std::string_view("x"));
    f.commit();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(test::read_file(dir / "plain.txt"), "x");
}

TEST(AtomicFile, FailsLikeCreatingTheTargetWould) {
  TempDir dir;
  EXPECT_EQ(error_of([&] { AtomicFile f(dir / "missing/out"); }), "No such file or directory");
  test::make_dirs(dir / "folder");
  EXPECT_EQ(error_of([&] { AtomicFile f(dir / "folder"); }), "Is a directory");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"folder"});
}

TEST(AtomicFile, ReadOnlyTargetOrFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempDir dir;
  test::write_file(dir / "ro", "keep");
  ::chmod((dir / "ro").c_str(), 0444);
  EXPECT_EQ(error_of([&] { AtomicFile f(dir / "ro"); }), "Permission denied");
  test::make_dirs(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  EXPECT_EQ(error_of([&] { AtomicFile f(dir / "locked/out"); }), "Permission denied");
}

// A device cannot be replaced by a rename without destroying the device node:
// it is written directly, through a link to it as well, and stays a device.
TEST(AtomicFile, ADeviceTargetIsWrittenInPlace) {
  struct Case {
    const char* device;
    std::string write_error;  // empty: the write and the commit succeed
  };
  for (const Case& c : {Case{"/dev/null", ""}, Case{"/dev/full", "No space left on device"}}) {
    SCOPED_TRACE(c.device);
    TempDir dir;
    ASSERT_EQ(::symlink(c.device, (dir / "out.zip").c_str()), 0);
    const std::string error = error_of([&] {
      AtomicFile f(dir / "out.zip");
      EXPECT_TRUE(f.direct());
      f.write(std::string_view("data"));
      f.commit();
    });
    EXPECT_EQ(error, c.write_error);
    struct stat st{};
    ASSERT_EQ(::stat(c.device, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "out.zip"));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.zip"});
    // No temporary file was made beside the device.
    const std::string temp_prefix = "." + std::filesystem::path(c.device).filename().string() + ".";
    for (const auto& name : listing("/dev")) EXPECT_FALSE(name.starts_with(temp_prefix)) << name;
  }
}

// A named pipe is written in place too; without a reader it fails at once
// rather than waiting for one.
TEST(AtomicFile, ANamedPipeTargetNeedsAReader) {
  TempDir dir;
  const std::string fifo = dir / "out.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { AtomicFile f(fifo); }), "No such device or address");

  const Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  {
    AtomicFile f(fifo);
    f.write(std::string_view("through the pipe"));
    f.commit();
  }
  char buf[64] = {};
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 16);
  EXPECT_EQ(std::string(buf), "through the pipe");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.zip"});
}

// A private file is always a new regular file: the user's own pipe or link
// under its name is replaced, and what the link named keeps its bytes.
TEST(AtomicFile, APrivateFileReplacesAPipeOrLinkOfTheUsersOwn) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link");
    TempDir dir;
    const std::string target = dir / "private.key";
    Fd reader;
    if (pipe) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      reader = Fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader);
    } else {
      test::write_file(dir / "real", "old");
      ASSERT_EQ(::symlink("real", target.c_str()), 0);
    }
    {
      AtomicFile f(target, 0600, ExistingMode::kPrivate);
      EXPECT_FALSE(f.direct());
      f.write(std::string_view("secret"));
      f.commit();
    }
    struct stat st{};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::read_file(target), "secret");
    if (pipe) {
      char byte = 0;
      EXPECT_LE(::read(reader.get(), &byte, 1), 0);
    } else {
      EXPECT_EQ(test::read_file(dir / "real"), "old");
    }
  }
}

// Another user's link is not followed and another user's pipe not opened:
// each is replaced by a new file, and another user's file leaves its bits
// behind. Only root can make entries of another user; root may also
// replace them in a folder with the sticky bit.
TEST(AtomicFile, AnotherUsersEntryIsReplacedNotWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make entries of another user";
  constexpr uid_t kOther = 65534;
  for (const char* kind : {"link", "pipe", "file"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string target = dir / "out.zip";
    test::write_file(dir / "theirs", "");
    ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0666), 0);
    Fd reader;
    if (std::string(kind) == "link") {
      ASSERT_EQ(::symlink("theirs", target.c_str()), 0);
    } else if (std::string(kind) == "pipe") {
      ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
      reader = Fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader);
    } else {
      test::write_file(target, "theirs");
      ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    }
    ASSERT_EQ(::lchown(target.c_str(), kOther, kOther), 0);
    const mode_t mask = ::umask(077);
    {
      AtomicFile f(target);
      EXPECT_FALSE(f.direct());
      f.write(std::string_view("plain"));
      f.commit();
    }
    ::umask(mask);
    struct stat st{};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::read_file(target), "plain");
    EXPECT_EQ(test::read_file(dir / "theirs"), "");
    if (reader) {
      char byte = 0;
      EXPECT_LE(::read(reader.get(), &byte, 1), 0);
    }
  }
}

}  // namespace
}  // namespace vorbix::util
