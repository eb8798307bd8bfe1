#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "crypto/checksum.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "archive/zip_writer.hpp"
#include "inventory/csv.hpp"
#include "inventory/walk.hpp"
#include "ui/reporter.hpp"
#include "support/testutil.hpp"

namespace vorbix::inventory {
namespace {

using test::TempDir;
using testing::HasSubstr;

// Lines reported as the program reports them: to standard output, which the
// tests capture.
ui::StdoutReporter console;

// Runs `f` in `dir` as working directory, capturing standard output.
template <class F>
std::string in_dir(const std::string& dir, F&& f) {
  char old[4096];
  EXPECT_NE(::getcwd(old, sizeof old), nullptr);
  EXPECT_EQ(::chdir(dir.c_str()), 0);
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(::chdir(old), 0);
    throw;
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(::chdir(old), 0);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

TEST(Walk, RecordsFollowListingOrderDepthFirst) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "hello");
  test::write_file(dir / "proj/sub/b.txt", "0123456789ab");
  test::write_file(dir / "proj/sub/deeper/c.txt", "");
  test::write_file(dir / "proj/.hidden", "h");
  test::write_file(dir / "proj/z/d.txt", "d");

  std::vector<Stats> records;
  in_dir(dir.path(), [&] { records = _get_file_list("proj", console); });

  // find walks depth first in listing order too: the same sequence of paths.
  const auto find = test::sh("find proj -type f", {.cwd = dir.path()});
  ASSERT_EQ(find.status, 0);
  std::vector<std::string> paths;
  for (const auto& r : records) paths.push_back(get_path(r));
  EXPECT_EQ(paths, lines(find.out));

  for (const auto& r : records) {
    SCOPED_TRACE(get_path(r));
    EXPECT_EQ(r.hash, crypto::calculate_file_checksum(dir / get_path(r)));
    EXPECT_EQ(r.size, test::read_file(dir / get_path(r)).size());
    EXPECT_EQ(r.file.find('/'), std::string::npos);
    EXPECT_TRUE(r.folder.starts_with("proj"));
  }
  const auto sub = std::find_if(records.begin(), records.end(),
                                [](const Stats& r) { return r.file == "b.txt"; });
  ASSERT_NE(sub, records.end());
  EXPECT_EQ(sub->folder, "proj/sub");
  EXPECT_EQ(sub->size, 12u);
}

TEST(Walk, TrailingSlashStaysOnTopFolderOnly) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "a");
  test::write_file(dir / "proj/sub/b.txt", "b");
  std::vector<Stats> records;
  in_dir(dir.path(), [&] { records = _get_file_list("proj/", console); });
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    if (r.file == "a.txt") EXPECT_EQ(r.folder, "proj/");
    else EXPECT_EQ(r.folder, "proj/sub");
  }
}

// A walk from a base folder sees, reports and fails exactly as a walk made
// with the process working in that folder, and leaves the working folder
// where it was.
TEST(Walk, FromABaseFolderAsIfWorkingThere) {
  TempDir dir;
  test::write_file(dir / "in/proj/a.txt", "hello");
  test::write_file(dir / "in/proj/sub/b.txt", "0123456789ab");
  ASSERT_EQ(::symlink("..", (dir / "in/proj/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "in/proj/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "in/proj/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "in/proj").c_str(), (dir / "in/abs").c_str()), 0);

  struct Outcome {
    std::vector<Stats> records;
    std::string lines;
    std::string error;
  };
  const auto outcome = [](auto&& walk) {
    Outcome o;
    try {
      o.records = walk();
    } catch (const std::exception& e) {
      o.error = e.what();
    }
    return o;
  };
  for (const std::string folder :
       {"proj", "proj/", "./proj", "proj/sub/..", "abs", "missing", "proj/a.txt"}) {
    SCOPED_TRACE(folder);
    Outcome there;
    there.lines = in_dir(dir / "in", [&] {
      const Outcome o = outcome([&] { return _get_file_list(folder, console); });
      there.records = o.records;
      there.error = o.error;
    });
    const std::string cwd_before = std::filesystem::current_path();
    ui::BufferReporter lines;
    Outcome from_base = outcome([&] { return _get_file_list(dir / "in", folder, lines); });
    from_base.lines = lines.contents();
    EXPECT_EQ(std::filesystem::current_path(), cwd_before);
    EXPECT_EQ(from_base.records, there.records);
    EXPECT_EQ(from_base.lines, there.lines);
    EXPECT_EQ(from_base.error, there.error);
  }
  // The folder itself and the base folder's own failures.
  ui::BufferReporter lines;
  EXPECT_EQ(_get_file_list(dir / "in", "proj", lines).size(), 2u);
  EXPECT_THAT(lines.contents(), HasSubstr("   Skipping: proj/fifo (not a file or directory)\n"));
  EXPECT_THAT(lines.contents(), HasSubstr("   Skipping: proj/sub/up (symbolic link loop)\n"));
  EXPECT_THROW(_get_file_list(dir / "no-such-base", "proj", lines), std::system_error);
  EXPECT_THROW(_get_file_list(dir / "in/proj/a.txt", "proj", lines), std::system_error);
}

TEST(Walk, EmptyFolderGivesNoRecords) {
  TempDir dir;
  test::make_dirs(dir / "empty");
  EXPECT_TRUE(_get_file_list(dir / "empty", console).empty());
}

TEST(Walk, SymbolicLinks) {
  TempDir dir;
  test::write_file(dir / "target/inner.txt", "inner contents");
  test::write_file(dir / "real.txt", "real");
  test::make_dirs(dir / "proj");
  ASSERT_EQ(::symlink((dir / "real.txt").c_str(), (dir / "proj/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "proj/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "proj/broken").c_str()), 0);

  std::vector<Stats> records;
  const std::string out = in_dir(dir.path(), [&] { records = _get_file_list("proj", console); });

  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    if (r.file == "link.txt") {
      // The record describes the file the link leads to: its size and hash.
      EXPECT_EQ(r.size, 4u);
      EXPECT_EQ(r.hash, crypto::calculate_file_checksum(dir / "real.txt"));
    } else {
      EXPECT_EQ(r.folder, "proj/dirlink");
      EXPECT_EQ(r.file, "inner.txt");
    }
  }
  // Both links lead outside the walked folder, and say where.
  EXPECT_THAT(out, HasSubstr("   Skipping: proj/broken (not a file or directory)\n"));
  EXPECT_THAT(out, HasSubstr("   Link buiten de bronmap: proj/link.txt -> " +
                             std::filesystem::canonical(dir / "real.txt").string() + "\n"));
  EXPECT_THAT(out, HasSubstr("   Link buiten de bronmap: proj/dirlink -> " +
                             std::filesystem::canonical(dir / "target").string() + "\n"));
}

TEST(Walk, LinkBackToAFolderOnThePathIsSkipped) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "a");
  ASSERT_EQ(::symlink(".", (dir / "proj/self").c_str()), 0);
  ASSERT_EQ(::symlink("..", (dir / "proj/up").c_str()), 0);
  std::vector<Stats> records;
  const std::string out = in_dir(dir.path(), [&] { records = _get_file_list("proj", console); });
  EXPECT_THAT(out, HasSubstr("   Skipping: proj/self (symbolic link loop)\n"));
  EXPECT_THAT(out, HasSubstr("   Skipping: proj/up/proj (symbolic link loop)\n"));
  // a.txt once directly; "up" walks the parent, whose proj is a loop.
  EXPECT_EQ(records.size(), 1u);
}

TEST(Walk, SocketAndFifoAreSkippedNotOpened) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "a");
  ASSERT_EQ(::mkfifo((dir / "proj/fifo").c_str(), 0644), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "proj/sock").c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<Stats> records;
  const std::string out = in_dir(dir.path(), [&] { records = _get_file_list("proj", console); });
  ::close(s);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_THAT(out, HasSubstr("   Skipping: proj/fifo (not a file or directory)\n"));
  EXPECT_THAT(out, HasSubstr("   Skipping: proj/sock (not a file or directory)\n"));
}

TEST(Walk, Errors) {
  TempDir dir;
  EXPECT_THROW(_get_file_list(dir / "missing", console), std::system_error);

  if (::geteuid() != 0) {
    test::write_file(dir / "locked/sub/x", "x");
    ::chmod((dir / "locked/sub").c_str(), 0);
    EXPECT_THROW(_get_file_list(dir / "locked", console), std::system_error);
  }
}

// Files are hashed by several threads; records, skip lines and the error must
// still be those of a single pass in walk order.
TEST(Walk, ManyFilesKeepWalkOrderAndFirstError) {
  TempDir dir;
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 40; ++f) {
      test::write_file(dir / ("proj/d" + std::to_string(d) + "/f" + std::to_string(f)),
                       std::string(static_cast<std::size_t>(f * 997 % 5000), static_cast<char>('a' + d)));
    }
    ASSERT_EQ(::symlink("nowhere", (dir / ("proj/d" + std::to_string(d) + "/broken")).c_str()), 0);
  }
  std::vector<Stats> records;
  const std::string out = in_dir(dir.path(), [&] { records = _get_file_list("proj", console); });
  const auto find = test::sh("find proj -type f", {.cwd = dir.path()});
  std::vector<std::string> paths;
  for (const auto& r : records) paths.push_back(get_path(r));
  EXPECT_EQ(paths, lines(find.out));
  const auto skips = test::sh("find proj -xtype l | sed 's/^/   Skipping: /; s/$/ (not a file or directory)/'",
                              {.cwd = dir.path()});
  EXPECT_EQ(out, skips.out);

  // Names that cannot be opened in several folders: the first in walk order
  // is the one reported, and no skip line after it is printed.
  for (int d = 0; d < 8; ++d) {
    test::write_file(dir / ("proj/d" + std::to_string(d) + "/bad\xff" + std::to_string(d)), "x");
  }
  const auto order = test::sh("find proj \\( -type f -o -xtype l \\)", {.cwd = dir.path()});
  const auto all = lines(order.out);
  std::size_t first_bad = 0;
  while (first_bad < all.size() && all[first_bad].find('\xff') == std::string::npos) ++first_bad;
  ASSERT_LT(first_bad, all.size());
  std::string expected_out;
  for (std::size_t i = 0; i < first_bad; ++i) {
    if (all[i].ends_with("/broken")) expected_out += "   Skipping: " + all[i] + " (not a file or directory)\n";
  }
  std::string message;
  const std::string got_out = in_dir(dir.path(), [&] {
    try {
      _get_file_list("proj", console);
    } catch (const Error& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(got_out, expected_out);
  std::string shown = all[first_bad];
  shown.replace(shown.find('\xff'), 1, "\xEF\xBF\xBD");
  std::string bytes = all[first_bad];
  bytes.replace(bytes.find('\xff'), 1, "\\xFF");
  EXPECT_EQ(message,
            "Checksum of '" + shown + "' failed: \"" + bytes + "\" Is a Non UTF-8 Path");
}

TEST(Record, CreateDerivesFileFromFolder) {
  TempDir dir;
  test::write_file(dir / "f.txt", "abc");
  struct Case {
    std::string folder, path, file;
  };
  const std::string p = dir / "f.txt";
  for (const auto& c : std::vector<Case>{{dir.path(), p, "f.txt"},
                                         {dir.path() + "/", p, "f.txt"},
                                         {"", p, p},
                                         {"elsewhere", p, p}}) {
    SCOPED_TRACE(c.folder);
    const Stats r = Stats::create(c.folder, p, c.path);
    EXPECT_EQ(r.folder, c.folder);
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.size, 3u);
  }
}

TEST(Record, GetPathAndStripPrefix) {
  struct Case {
    Stats r;
    std::string path;
  };
  for (const auto& c : std::vector<Case>{{{"a\\b", "c.txt"}, "a/b/c.txt"},
                                         {{"a/", "c.txt"}, "a/c.txt"},
                                         {{"", "c.txt"}, "c.txt"},
                                         {{"a", "/abs"}, "/abs"}}) {
    EXPECT_EQ(get_path(c.r), c.path);
  }
  Stats r{"proj/sub", "x", 0, ""};
  strip_prefix(r, 4);
  EXPECT_EQ(r.folder, "/sub");
  strip_prefix(r, 4);
  EXPECT_EQ(r.folder, "");
  Stats s{"abc", "x", 0, ""};
  try {
    strip_prefix(s, 4);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Prefix length 4 is longer than folder length 3 of abc");
  }
}

}  // namespace
}  // namespace vorbix::inventory

namespace vorbix::inventory {
namespace {

// Makes `levels` nested folders named `name` below `root` and a file a.txt at
// the bottom, through descriptors, so that the whole path may exceed
// PATH_MAX.
void make_deep_tree(const std::string& root, const std::string& name, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  const int file = ::openat(fd, "a.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "a\n", 2), 2);
  ::close(file);
  ::close(fd);
}

// What each walk of a source does: the inventory walk and the archive's.
struct WalkOutcome {
  std::string error;  // empty on success
  std::string out;
  std::size_t records = 0;
};

WalkOutcome inventory_walk(const std::string& cwd, const std::string& src) {
  WalkOutcome o;
  o.out = in_dir(cwd, [&] {
    try {
      o.records = _get_file_list(src, console).size();
    } catch (const std::exception& e) {
      o.error = e.what();
    }
  });
  return o;
}

WalkOutcome archive_walk(const std::string& cwd, const std::string& src) {
  WalkOutcome o;
  o.out = in_dir(cwd, [&] {
    try {
      archive::zip_dir(src, "out.zip", console);
    } catch (const std::exception& e) {
      o.error = e.what();
    }
  });
  return o;
}

// An entry that cannot be examined ends both walks with the system's error
// naming it: a deposit must never lack files without a word. A link whose
// target is missing stays a skip.
TEST(Walk, AnEntryThatCannotBeExaminedEndsTheWalk) {
  struct Case {
    const char* name;
    std::function<void(const std::string& proj)> build;
    std::string error;  // part of the error; empty: the walk succeeds
  };
  const std::vector<Case> cases = {
      {"a dangling link",
       [](const std::string& proj) {
         test::write_file(proj + "/top.txt", "t");
         ASSERT_EQ(::symlink("gone", (proj + "/dangling").c_str()), 0);
       },
       ""},
      {"a link loop",
       [](const std::string& proj) {
         test::write_file(proj + "/top.txt", "t");
         ASSERT_EQ(::symlink("loop", (proj + "/loop").c_str()), 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::make_dirs(dir / "proj");
    c.build(dir / "proj");
    for (const auto& walk : {&inventory_walk, &archive_walk}) {
      const WalkOutcome o = walk(dir.path(), "proj");
      if (c.error.empty()) {
        EXPECT_EQ(o.error, "");
      } else {
        EXPECT_THAT(o.error, HasSubstr(c.error));
        EXPECT_THAT(o.error, testing::StartsWith("'proj/ddd"));
        EXPECT_THAT(o.out, testing::Not(HasSubstr("Skipping")));
      }
    }
    if (c.error.empty()) {
      EXPECT_THAT(inventory_walk(dir.path(), "proj").out, HasSubstr("not a file or directory"));
    }
  }
}

// A folder that cannot be searched hides its entries' metadata: as a user
// other than root that too ends the walks.
TEST(Walk, AFolderWithoutSearchPermissionEndsTheWalk) {
  TempDir dir;
  test::write_file(dir / "proj/locked/a.txt", "a");
  ASSERT_EQ(::chmod((dir / "proj/locked").c_str(), 0644), 0);
  // Root may search any folder, so the walks run in a child that gives up
  // root first; the folder must then be open to that user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        bool all = true;
        for (const auto& walk : {&inventory_walk, &archive_walk}) {
          const std::string error = walk(dir.path(), "proj").error;
          std::fprintf(stderr, "walk error: %s\n", error.c_str());
          // The listing names the file, which cannot be examined (the
          // archive's walk) or opened (the inventory's hashing).
          all = all && error.find("proj/locked/a.txt'") != std::string::npos &&
                error.find("Permission denied") != std::string::npos;
        }
        std::_Exit(all ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ::chmod((dir / "proj/locked").c_str(), 0755);
}

// A tree deeper than the number of descriptors a process may hold: the
// walks hold none per level.
TEST(Walk, ATreeDeeperThanTheDescriptorLimit) {
  TempDir dir;
  test::make_dirs(dir / "proj");
  make_deep_tree(dir / "proj", "d", 1100);
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const WalkOutcome inventory = inventory_walk(dir.path(), "proj");
  const WalkOutcome archive = archive_walk(dir.path(), "proj");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(inventory.error, "");
  EXPECT_EQ(inventory.records, 1u);
  EXPECT_EQ(archive.error, "");
}

// A file whose path is not valid UTF-8 is refused as it is listed, with its
// bytes shown: its record could only name a lossy copy of it, which names
// another file or none.
TEST(Walk, ANameThatIsNotUtf8IsRefusedAsItIsListed) {
  struct Utf8Case {
    const char* name;
    std::string file;  // below proj/
    std::string error;
  };
  const std::vector<Utf8Case> utf8_cases = {
      {"a file's name", "caf\xe9.txt",
       "Checksum of 'proj/caf\xEF\xBF\xBD.txt' failed: \"proj/caf\\xE9.txt\" Is a Non UTF-8 Path"},
      {"a folder's name", "d\xff\xfe/a.txt",
       "Checksum of 'proj/d\xEF\xBF\xBD\xEF\xBF\xBD/a.txt' failed: "
       "\"proj/d\\xFF\\xFE/a.txt\" Is a Non UTF-8 Path"},
  };
  for (const Utf8Case& c : utf8_cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    test::write_file(tree / "proj/ok.txt", "x");
    test::write_file(tree / ("proj/" + c.file), "x");
    // The lossy copy of the name is there as well.
    test::write_file(tree / ("proj/" + util::lossy_utf8(c.file)), "another file");
    const WalkOutcome o = inventory_walk(tree.path(), "proj");
    EXPECT_EQ(o.error, c.error);
  }
}

// Trees whose paths pass the system's limit are legal: both walks take every
// file, the archive under its whole name.
TEST(Walk, TreesBeyondThePathLimit) {
  struct Case {
    const char* name;
    std::string level;
    int levels;
  };
  const std::vector<Case> cases = {
      {"long names", std::string(255, 'n'), 20},  // 5,120 bytes
      {"3,000 levels", "d", 3000},                // 6,000 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::write_file(dir / "proj/top.txt", "t");
    make_deep_tree(dir / "proj", c.level, c.levels);
    std::string deep = "proj";
    for (int i = 0; i < c.levels; ++i) deep += "/" + c.level;
    const WalkOutcome inventory = inventory_walk(dir.path(), "proj");
    EXPECT_EQ(inventory.error, "");
    EXPECT_EQ(inventory.records, 2u);
    std::vector<Stats> records;
    in_dir(dir.path(), [&] { records = _get_file_list("proj", console); });
    ASSERT_EQ(records.size(), 2u);
    const auto bottom = std::find_if(records.begin(), records.end(),
                                     [](const Stats& r) { return r.file == "a.txt"; });
    ASSERT_NE(bottom, records.end());
    EXPECT_EQ(bottom->folder, deep);
    EXPECT_EQ(bottom->size, 2u);
    EXPECT_EQ(bottom->hash, "60b725f10c9c85c70d97880dfe8191b3");  // "a\n"
    const WalkOutcome archive = archive_walk(dir.path(), "proj");
    EXPECT_EQ(archive.error, "");
    EXPECT_THAT(archive.out, HasSubstr("   Adding directory: " + deep + "\n"));
    // The entry's whole name stands in the archive's directory.
    EXPECT_THAT(test::read_file(dir / "out.zip"), HasSubstr(deep + "/a.txt"));
  }
}

// A walk that is called off ends with "Cancelled" instead of reading on.
TEST(Walk, ACalledOffWalkEnds) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "a");
  test::write_file(dir / "proj/sub/b.txt", "b");
  std::atomic<bool> stop{true};
  TreeOptions options;
  options.stop = &stop;
  try {
    _get_file_list(dir.path(), "proj", console, options);
    FAIL() << "the walk went on";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Cancelled");
  }
}

}  // namespace
}  // namespace vorbix::inventory
