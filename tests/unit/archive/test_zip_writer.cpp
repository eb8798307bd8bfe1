// The deposit archive, checked with independent readers: unzip -t, zipinfo
// and Python's zipfile module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/zip_reader.hpp"
#include "archive/zip_writer.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"
#include "inventory/csv.hpp"
#include "ui/reporter.hpp"
#include "util/dir.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::TempDir;

using test::quote;

// Lines reported as the program reports them: to standard output, which the
// tests capture.
ui::StdoutReporter console;

// One line per entry, in archive order:
// name|method|system|mode(octal)|utf8 flag|y-m-d h:m:s|size
std::vector<std::string> entries(const std::string& zip) {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    name = i.filename\n"
      "    print('%s|%d|%d|%o|%d|%04d-%02d-%02d %02d:%02d:%02d|%d' % ((name, i.compress_type,"
      " i.create_system, i.external_attr >> 16, (i.flag_bits >> 11) & 1) + i.date_time +"
      " (i.file_size,)))\n";
  const auto r = test::run({"python3", "-c", script, zip});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::string line;
  for (char c : r.out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

std::vector<std::string> names(const std::string& zip) {
  std::vector<std::string> out;
  for (const auto& e : entries(zip)) out.push_back(e.substr(0, e.find('|')));
  return out;
}

// Runs zip_dir in `cwd` and returns what it printed.
struct Zipped {
  std::uint64_t total = 0;
  std::string out;
  std::string error;  // empty on success
};

Zipped zip_in(const std::string& cwd, const std::string& src, const std::string& archive) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  Zipped z;
  testing::internal::CaptureStdout();
  try {
    z.total = archive::zip_dir(src, archive, console);
  } catch (const std::exception& e) {
    z.error = e.what();
  }
  z.out = testing::internal::GetCapturedStdout();
  std::filesystem::current_path(previous);
  return z;
}

void expect_unzip_accepts(const std::string& zip) {
  const auto t = test::sh("unzip -t " + quote(zip));
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
}

void expect_empty_archive(const std::string& zip) {
  EXPECT_TRUE(names(zip).empty());
  // The end record alone: 22 bytes.
  struct stat st{};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 22);
}

class ZipDir : public testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    test::write_file(dir / "proj/a.txt", "alpha\n");
    test::write_file(dir / "proj/sub/b.txt", "bravo bravo\n");
  }
};

TEST_F(ZipDir, StoresFilesUnderNamesFromTheSourceFoldersParent) {
  const auto z = zip_in(dir.path(), dir / "proj", dir / "out.zip");
  ASSERT_EQ(z.error, "");
  EXPECT_EQ(z.total, 18u);
  // Listing order is the file system's; compare as sets, and check that a
  // folder's line comes before the lines of its contents.
  EXPECT_EQ(z.out.find("   Adding directory: proj\n"), 0u) << z.out;
  EXPECT_NE(z.out.find("   Adding directory: proj/sub\n"), std::string::npos) << z.out;
  auto n = names(dir / "out.zip");
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (std::vector<std::string>{"proj/a.txt", "proj/sub/b.txt"}));
  expect_unzip_accepts(dir / "out.zip");
  const auto p = test::sh("unzip -p " + quote(dir / "out.zip") + " proj/sub/b.txt");
  EXPECT_EQ(p.out, "bravo bravo\n");
}

TEST_F(ZipDir, EntriesAreStoredWithUnixModeAndOneUtcTime) {
  // The files' own times differ from the archive's.
  test::sh("touch -d '2001-02-03 04:05:06' " + quote(dir / "proj/a.txt"));
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(zip_in(dir.path(), "proj", dir / "out.zip").error, "");
  const std::time_t after = std::time(nullptr);
  const auto list = entries(dir / "out.zip");
  ASSERT_EQ(list.size(), 2u);
  std::string time_text;
  for (const auto& e : list) {
    // method 0 (stored), made-by system 3 (Unix), mode 100755, no UTF-8 flag
    EXPECT_NE(e.find("|0|3|100755|0|"), std::string::npos) << e;
    const std::string t = e.substr(e.find("|0|3|100755|0|") + 14, 19);
    if (time_text.empty()) time_text = t;
    EXPECT_EQ(t, time_text);
  }
  // The time is now in UTC, at two-second resolution.
  auto utc_text = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    tm.tm_sec -= tm.tm_sec % 2;
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  EXPECT_TRUE(time_text == utc_text(before) || time_text == utc_text(after)) << time_text;

  const auto info = test::sh("zipinfo " + quote(dir / "out.zip"));
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("-rwxr-xr-x  2.0 unx        6 b- stor"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("defN"), std::string::npos) << info.out;
}

TEST_F(ZipDir, NonAsciiNamesCarryTheUtf8Flag) {
  test::write_file(dir / "proj/\xC3\xA9t\xC3\xA9.txt", "zomer");
  ASSERT_EQ(zip_in(dir.path(), "proj", dir / "out.zip").error, "");
  int flagged = 0;
  for (const auto& e : entries(dir / "out.zip")) {
    const bool non_ascii = e.find("\xC3\xA9") != std::string::npos;
    EXPECT_NE(e.find(non_ascii ? "|100755|1|" : "|100755|0|"), std::string::npos) << e;
    flagged += non_ascii;
  }
  EXPECT_EQ(flagged, 1);
  expect_unzip_accepts(dir / "out.zip");
}

TEST_F(ZipDir, HiddenFilesAreArchived) {
  test::write_file(dir / "proj/.env", "x");
  ASSERT_EQ(zip_in(dir.path(), "proj", dir / "out.zip").error, "");
  auto n = names(dir / "out.zip");
  EXPECT_NE(std::find(n.begin(), n.end(), "proj/.env"), n.end());
}

struct RootCase {
  const char* name;
  const char* cwd;  // relative to the test folder
  const char* src;  // "@" stands for the test folder's absolute path
  const char* first_line;
  const char* entry;  // the name of a.txt in the archive
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class ZipRoot : public testing::TestWithParam<RootCase> {};

TEST_P(ZipRoot, NamesAreRelativeToTheParent) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "alpha\n");
  const auto& c = GetParam();
  std::string src = c.src;
  if (src.starts_with("@")) src = dir.path() + src.substr(1);
  const auto z = zip_in(dir / c.cwd, src, dir / "out.zip");
  ASSERT_EQ(z.error, "");
  EXPECT_EQ(z.out, std::string("   Adding directory: ") + c.first_line + "\n");
  EXPECT_EQ(names(dir / "out.zip"), std::vector<std::string>{c.entry});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipRoot,
    testing::Values(RootCase{"BareName", ".", "proj", "proj", "proj/a.txt"},
                    RootCase{"TrailingSlash", ".", "proj/", "proj", "proj/a.txt"},
                    RootCase{"LeadingDotSlash", ".", "./proj", "proj", "proj/a.txt"},
                    RootCase{"Absolute", ".", "@/proj", "proj", "proj/a.txt"},
                    RootCase{"Dot", "proj", ".", ".", "./a.txt"},
                    RootCase{"Nested", ".", "@/./proj/", "proj", "proj/a.txt"}),
    test::CaseName());

TEST(ZipDirSingle, EmptyFolderGivesAnEmptyArchiveAndOneLine) {
  TempDir dir;
  test::make_dirs(dir / "empty");
  const auto z = zip_in(dir.path(), "empty", dir / "out.zip");
  ASSERT_EQ(z.error, "");
  EXPECT_EQ(z.out, "   Adding directory: empty\n");
  expect_empty_archive(dir / "out.zip");
}

// A source that is no folder is refused, naming it, before the archive is
// started: nothing is written.
TEST(ZipDirSingle, ASourceThatIsNoFolderWritesNothing) {
  TempDir dir;
  test::write_file(dir / "docs/readme.md", "# hallo\n");
  for (const auto& [source, error] :
       {std::pair<std::string, std::string>{"docs/readme.md", "'docs/readme.md': Not a directory"},
        {"nothing-here", "'nothing-here': No such file or directory"}}) {
    SCOPED_TRACE(source);
    const auto z = zip_in(dir.path(), source, dir / "out.zip");
    EXPECT_EQ(z.error, error);
    EXPECT_EQ(z.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.zip"));
  }
}

TEST(ZipDirSingle, ArchiveThatCannotBeCreatedIsTheSystemsError) {
  TempDir dir;
  test::make_dirs(dir / "proj");
  const auto z = zip_in(dir.path(), "proj", dir / "no/such/folder/out.zip");
  EXPECT_EQ(z.error, "No such file or directory");
}

TEST(ZipDirSingle, AnExistingArchiveIsOverwritten) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "a");
  test::write_file(dir / "out.zip", std::string(100000, 'x'));
  ASSERT_EQ(zip_in(dir.path(), "proj", dir / "out.zip").error, "");
  EXPECT_EQ(names(dir / "out.zip"), std::vector<std::string>{"proj/a.txt"});
  expect_unzip_accepts(dir / "out.zip");
}

// Links are followed into folders as into files, as the inventory does, and
// those that lead outside the source folder are named.
TEST(ZipDirSingle, LinksAreFollowedForFilesAndFolders) {
  TempDir dir;
  test::write_file(dir / "target/t.txt", "target file");
  test::write_file(dir / "proj/a.txt", "a");
  ASSERT_EQ(::symlink((dir / "target/t.txt").c_str(), (dir / "proj/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "proj/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "proj/broken").c_str()), 0);
  const auto z = zip_in(dir.path(), "proj", dir / "out.zip");
  ASSERT_EQ(z.error, "");
  EXPECT_NE(z.out.find("   Adding directory: proj/linkdir\n"), std::string::npos) << z.out;
  EXPECT_NE(z.out.find("   Link buiten de bronmap: proj/linkdir -> " +
                       std::filesystem::canonical(dir / "target").string() + "\n"),
            std::string::npos)
      << z.out;
  auto n = names(dir / "out.zip");
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (std::vector<std::string>{"proj/a.txt", "proj/link.txt", "proj/linkdir/t.txt"}));
  EXPECT_EQ(test::sh("unzip -p " + quote(dir / "out.zip") + " proj/link.txt").out, "target file");
}

TEST(ZipDirSingle, ALinkAsTheSourceIsFollowed) {
  TempDir dir;
  test::write_file(dir / "real/a.txt", "a");
  ASSERT_EQ(::symlink("real", (dir / "alias").c_str()), 0);
  const auto z = zip_in(dir.path(), "alias", dir / "out.zip");
  ASSERT_EQ(z.error, "");
  EXPECT_EQ(names(dir / "out.zip"), std::vector<std::string>{"alias/a.txt"});
}

TEST(ZipDirSingle, NonUtf8NameFailsBeforeTheArchiveIsStarted) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "a");
  test::make_dirs(dir / "proj/z");
  test::write_file(dir / "proj/z/b\xFF" "c\"d.txt", "b");
  const auto z = zip_in(dir.path(), "proj", dir / "out.zip");
  EXPECT_EQ(z.error, R"("proj/z/b\xFFc\"d.txt" Is a Non UTF-8 Path)");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.zip"));
}

// An entry without the large-file marker holds at most 4 GiB less two bytes:
// 0xFFFFFFFF in its size fields would say "see the ZIP64 field", which it does
// not have. Larger files fail before their entry starts.
TEST(ZipDirSingle, FilesFrom4GiBLessOneByteFailBeforeTheirEntryStarts) {
  for (const std::uint64_t size : {(std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32}) {
    SCOPED_TRACE(size);
    TempDir dir;
    test::make_dirs(dir / "proj");
    // A sparse file: no disk space and no reading needed.
    const auto r = test::sh(fmt::format("truncate -s {} {}", size, quote(dir / "proj/big.bin")));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto z = zip_in(dir.path(), "proj", dir / "out.zip");
    EXPECT_EQ(z.error, "Large file option has not been set");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.zip"));
  }
}

// The largest file an entry holds, with files listed after it: their entries
// start past 4 GiB, so the archive needs ZIP64 offsets and end records,
// which other readers and our own reader take.
TEST(ZipDirSingle, TheLargestFileAndEntriesPast4GiB) {
  constexpr std::uint64_t kLargest = (std::uint64_t{1} << 32) - 2;
  TempDir dir;
  for (int i = 0; i < 12; ++i) test::write_file(dir / fmt::format("proj/after{}.txt", i), std::to_string(i));
  // The folder is archived in the order the system lists it: files follow
  // the large one.
  const std::string big = test::sparse_file_not_listed_last(dir / "proj", kLargest, "big");
  ASSERT_FALSE(big.empty()) << "the large file is always listed last";

  const auto z = zip_in(dir.path(), "proj", dir / "out.zip");
  ASSERT_EQ(z.error, "");
  EXPECT_EQ(z.total, kLargest + 10 + 2 * 2);
  // Info-ZIP reads every entry and checks its CRC-32.
  // Reading 4 GiB takes a while on a busy machine.
  const test::RunOptions slow{.timeout_seconds = 1800};
  const auto t = test::run({"unzip", "-t", dir / "out.zip"}, slow);
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  // Python lists the entries with their offsets.
  const auto offsets = test::run({"python3", "-c",
                                  "import sys, zipfile\n"
                                  "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                  "    print('%s %d %d' % (i.filename, i.file_size, i.header_offset > 0xFFFFFFFF))\n",
                                  dir / "out.zip"},
                                 slow);
  ASSERT_EQ(offsets.status, 0) << offsets.err;
  EXPECT_NE(offsets.out.find(fmt::format("proj/{} {} 0\n", big, kLargest)), std::string::npos)
      << offsets.out;
  int past = 0;
  for (std::size_t at = 0; (at = offsets.out.find(" 1\n", at)) != std::string::npos; ++at) ++past;
  EXPECT_GT(past, 0) << offsets.out;

  // Our own reader gives every entry in archive order, the folder's listing
  // order, with md5sum's digests.
  const auto md5 = test::sh("md5sum *", {.cwd = dir / "proj", .timeout_seconds = 1800});
  ASSERT_EQ(md5.status, 0) << md5.err;
  std::vector<std::string> expected;
  for (const std::string& name : vorbix::util::read_folder(dir / "proj").names) {
    const auto line = md5.out.find("  " + name + "\n");
    ASSERT_NE(line, std::string::npos) << md5.out;
    struct stat st{};
    ASSERT_EQ(::stat((dir / ("proj/" + name)).c_str(), &st), 0);
    expected.push_back(fmt::format("proj|{}|{}|{}", name, st.st_size, md5.out.substr(line - 32, 32)));
  }
  std::vector<std::string> read;
  for (const auto& r : archive::read_zip(dir / "out.zip")) {
    read.push_back(fmt::format("{}|{}|{}|{}", r.folder, r.file, r.size, r.hash));
  }
  EXPECT_EQ(read, expected);
}

TEST(ZipDirSingle, LargerFilesAreCopiedPieceByPiece) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 9));
  test::write_file(dir / "proj/big.bin", big);
  const auto z = zip_in(dir.path(), "proj", dir / "out.zip");
  ASSERT_EQ(z.error, "");
  EXPECT_EQ(z.total, big.size());
  expect_unzip_accepts(dir / "out.zip");
  EXPECT_EQ(test::sh("unzip -p " + quote(dir / "out.zip") + " proj/big.bin").out, big);
}

// The archive being written is itself one of the files walked: it is taken
// as it was when reached, not chased while it grows (files written before it
// have already made it larger than the writer's buffer).
TEST(ZipDirSingle, TheArchiveInsideTheSourceFolderIsWalkedToo) {
  TempDir dir;
  for (int i = 0; i < 24; ++i) {
    test::write_file(dir / ("proj/f" + std::to_string(i)), std::string(256 * 1024, static_cast<char>('a' + i)));
  }
  const auto z = zip_in(dir.path(), "proj", dir / "proj/out.zip");
  ASSERT_EQ(z.error, "");
  expect_unzip_accepts(dir / "proj/out.zip");
  const auto size = std::filesystem::file_size(dir / "proj/out.zip");
  EXPECT_LT(size, 2 * 24 * 256 * 1024u);
  EXPECT_LT(z.total, size);
}

struct NameCase {
  const char* name;
  const char* root;
  const char* walked;
  const char* expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class RelativeName : public testing::TestWithParam<NameCase> {};

TEST_P(RelativeName, StripsTheParentComponentWise) {
  EXPECT_EQ(archive::zip_detail::relative_name(GetParam().root, GetParam().walked),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelativeName,
    testing::Values(NameCase{"Bare", "proj", "proj/a", "proj/a"},
                    NameCase{"BareRoot", "proj", "proj", "proj"},
                    NameCase{"TrailingSlashRoot", "proj/", "proj/", "proj"},
                    NameCase{"DotSlash", "./proj", "./proj/sub/a", "proj/sub/a"},
                    NameCase{"Dot", ".", "./a", "./a"},
                    NameCase{"DotRoot", ".", ".", "."},
                    NameCase{"Absolute", "/home/u/proj", "/home/u/proj/a", "proj/a"},
                    NameCase{"DoubleSlashes", "a//b", "a//b/x", "b/x"},
                    NameCase{"InnerDot", "a/./b", "a/./b/x", "b/x"},
                    NameCase{"RootFolder", "/", "/etc/x", "/etc/x"},
                    NameCase{"DotDot", "..", "../x", "../x"},
                    NameCase{"UpAndDown", "../proj", "../proj/x", "proj/x"}),
    test::CaseName());

TEST(DosDateTime, ConvertsAndFallsBackOutsideTheRange) {
  // 2025-05-04 12:03:27 UTC: seconds are halved (rounded down).
  const std::uint32_t v = archive::zip_detail::dos_date_time(1746360207);
  EXPECT_EQ(v >> 16, (45u << 9) | (5u << 5) | 4u);
  EXPECT_EQ(v & 0xFFFF, (12u << 11) | (3u << 5) | 13u);
  const std::uint32_t fallback = (1u << 21) | (1u << 16);
  EXPECT_EQ(archive::zip_detail::dos_date_time(0), fallback);                  // 1970
  EXPECT_EQ(archive::zip_detail::dos_date_time(4354819200), fallback);         // 2108-01-01
  EXPECT_NE(archive::zip_detail::dos_date_time(4354819199), fallback);         // 2107-12-31
}

// The ZIP writer drops the Unix made-by of entries that need ZIP64 offsets
// (archives above 4 GiB); the archive is repaired afterwards. Shown here on a
// small archive written with another made-by system.
TEST(RestoreUnixMadeBy, RewritesTheSystemOfEveryRecord) {
  TempDir dir;
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for n in ('a', 'b'):\n"
      "        i = zipfile.ZipInfo(n)\n"
      "        i.create_system = 0\n"
      "        i.external_attr = 0o100755 << 16\n"
      "        z.writestr(i, n * 3)\n";
  ASSERT_EQ(test::run({"python3", "-c", script, dir / "dos.zip"}).status, 0);
  for (const auto& e : entries(dir / "dos.zip")) EXPECT_NE(e.find("|0|0|100755|"), std::string::npos);
  EXPECT_EQ(archive::zip_detail::restore_unix_made_by(dir / "dos.zip"), 2u);
  for (const auto& e : entries(dir / "dos.zip")) EXPECT_NE(e.find("|0|3|100755|"), std::string::npos);
  EXPECT_EQ(archive::zip_detail::restore_unix_made_by(dir / "dos.zip"), 0u);
  expect_unzip_accepts(dir / "dos.zip");
}

}  // namespace
}  // namespace vorbix

namespace vorbix {
namespace {

// From 65,535 entries on the end record cannot hold the count: the ZIP64 end
// record and its locator must follow the directory. The same folder grows
// through the counts around the limit; three independent readers check each
// archive.
TEST(ZipDirMany, ArchivesOfSixtyFiveThousandEntriesAndMore) {
  TempDir dir;
  test::make_dirs(dir / "proj");
  int made = 0;
  auto grow_to = [&](int count) {
    for (; made < count; ++made) {
      const std::string path = dir / fmt::format("proj/f{:05}", made);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  };
  const std::string check =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(len(z.infolist()))\n";
  for (const int count : {65534, 65535, 65536, 70000}) {
    SCOPED_TRACE(count);
    grow_to(count);
    const auto z = zip_in(dir.path(), "proj", dir / "out.zip");
    ASSERT_EQ(z.error, "");
    // The size told beforehand, ZIP64 end records included, is the size.
    const inventory::Tree listed =
        inventory::list_tree(AT_FDCWD, dir / "proj", archive::archive_tree_options(dir / "proj"));
    EXPECT_EQ(archive::archive_layout(listed).size, std::filesystem::file_size(dir / "out.zip"));
    const auto t = test::sh("unzip -tqq " + quote(dir / "out.zip"));
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    const auto info = test::sh("zipinfo -t " + quote(dir / "out.zip"));
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.out, testing::StartsWith(fmt::format("{} files,", count)));
    const auto py = test::run({"python3", "-c", check, dir / "out.zip"});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, fmt::format("{}\n", count));
  }
}

// No entry name may be absolute or climb out of the folder the archive is
// unpacked in: such a source is refused before the archive is created.
TEST(ZipDirSingle, ASourceGivingUnsafeNamesIsRefused) {
  struct Case {
    const char* src;
    bool refused;
  };
  TempDir dir;
  test::write_file(dir / "proj/sub/a.txt", "a");
  test::write_file(dir / "proj/b.txt", "b");
  for (const Case& c : {Case{"proj/sub/..", true}, Case{"proj/..", true}, Case{"..", true},
                        Case{"./..", true}, Case{"/", true}, Case{"proj/sub/../..", true},
                        Case{"proj", false}, Case{".", false}, Case{"../proj", false},
                        Case{"proj/../proj", false}}) {
    SCOPED_TRACE(c.src);
    const std::string cwd = std::string(c.src).starts_with("..") || std::string(c.src) == "./.."
                                ? dir / "proj"
                                : (std::string(c.src) == "." ? dir / "proj" : dir.path());
    std::filesystem::remove(dir / "out.zip");
    if (c.refused) {
      const auto z = zip_in(cwd, c.src, dir / "out.zip");
      EXPECT_THAT(z.error, testing::HasSubstr("would give archive entries outside"));
      EXPECT_FALSE(test::exists(dir / "out.zip"));
    } else {
      const auto z = zip_in(cwd, c.src, dir / "out.zip");
      EXPECT_EQ(z.error, "");
      for (const auto& name : names(dir / "out.zip")) {
        EXPECT_FALSE(name.starts_with("/")) << name;
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
      }
    }
  }
}


// ---------------------------------------------------------------------------
// Reading the archive while it is written.

// Records, at each settled() call, the bytes the archive's file then holds
// below the settled mark, to hold them against the finished archive.
class Snapshots final : public archive::ArchiveWatcher {
 public:
  void started(int fd) override { fd_ = fd; }
  void settled(std::uint64_t bytes) override {
    std::string now(bytes, '\0');
    ASSERT_EQ(::pread(fd_, now.data(), now.size(), 0), static_cast<ssize_t>(bytes));
    taken.push_back(std::move(now));
  }
  std::vector<std::string> taken;

 private:
  int fd_ = -1;
};

// Trees whose archive size is told beforehand, each with what makes its
// size: names of every length and script, empty files, files above one
// piece, links followed to files and not into folders, a dangling link, a
// named pipe and an empty folder (no entries).
TEST(ArchiveWhileWritten, PredictedSizeAndSettledBytesMatchTheFinishedArchive) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> build;
  };
  const std::vector<Case> cases = {
      {"one file", [](const std::string& d) { test::write_file(d + "/src/a.txt", "alpha\n"); }},
      {"empty files and folders",
       [](const std::string& d) {
         test::write_file(d + "/src/e", "");
         test::make_dirs(d + "/src/leeg/nog leger");
         test::write_file(d + "/src/sub/z", "");
       }},
      {"names and sizes",
       [](const std::string& d) {
         test::write_file(d + "/src/ünï/çödé ✓.txt", std::string(70000, 'u'));
         test::write_file(d + "/src/" + std::string(200, 'n'), std::string(3 << 20, 'x'));
         test::write_file(d + "/src/a/b/c/d", "deep");
       }},
      {"paths beyond the system's limit",
       [](const std::string& d) {
         test::write_file(d + "/src/top.txt", "top");
         int fd = ::open((d + "/src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         for (int i = 0; i < 20; ++i) {  // 5,020 bytes
           const std::string name(250, static_cast<char>('a' + i));
           ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
           const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           ::close(fd);
           fd = next;
         }
         const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_EQ(::write(file, "bottom", 6), 6);
         ::close(file);
         ::close(fd);
       }},
      {"links, a pipe",
       [](const std::string& d) {
         test::write_file(d + "/src/real/f", "file");
         test::write_file(d + "/outside", "outside the tree");
         std::filesystem::create_symlink(d + "/outside", d + "/src/to-file");
         std::filesystem::create_directory_symlink(d + "/src/real", d + "/src/to-folder");
         std::filesystem::create_symlink(d + "/missing", d + "/src/dangling");
         ASSERT_EQ(::mkfifo((d + "/src/pipe").c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::make_dirs(dir / "src");
    c.build(dir.path());
    const auto predicted = archive::predict_archive_size(dir / "src");
    ASSERT_TRUE(predicted.has_value());
    Snapshots snapshots;
    ui::NullReporter quiet;
    archive::zip_dir(dir / "src", dir / "a.zip", quiet, &snapshots);
    const std::string archive = test::read_file(dir / "a.zip");
    EXPECT_EQ(archive.size(), *predicted);
    ASSERT_FALSE(snapshots.taken.empty());
    std::size_t last = 0;
    for (const std::string& taken : snapshots.taken) {
      EXPECT_GE(taken.size(), last);
      last = taken.size();
      EXPECT_TRUE(archive.starts_with(taken)) << "settled at " << taken.size();
    }
  }
}

// Where zip_dir would fail, or ZIP64 records are needed, no size is told;
// a file too large for an entry is refused with zip_dir's error before any
// archive is started. Past the ZIP64 point the files and their bytes are
// still counted whole, for the zipping's progress.
TEST(ArchiveWhileWritten, NoPredictionWhereTheArchiveWouldFailOrNeedZip64) {
  TempDir dir;
  EXPECT_FALSE(archive::predict_archive_size(dir / "missing").has_value());
  struct Case {
    const char* name;
    off_t size;  // of a sparse file beside a small one
    bool refused;
  };
  for (const Case c : {Case{"2^32 bytes", off_t{1} << 32, true},
                       Case{"2^32 - 1 bytes", (off_t{1} << 32) - 1, true},
                       Case{"the largest an entry holds: the archive passes 4 GiB",
                            (off_t{1} << 32) - 2, false}}) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    test::make_dirs(tree / "large");
    test::write_file(tree / "large/small.txt", "abc");
    const int fd = ::open((tree / "large/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    const inventory::Tree listed =
        inventory::list_tree(AT_FDCWD, tree / "large", archive::archive_tree_options(tree / "large"));
    if (c.refused) {
      try {
        ASSERT_TRUE(listed.error);
        std::rethrow_exception(listed.error);
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Large file option has not been set");
      }
      EXPECT_THROW(archive::predict_archive_size(tree / "large"), Error);
    } else {
      ASSERT_FALSE(listed.error);
      const archive::ArchiveLayout layout = archive::archive_layout(listed);
      EXPECT_FALSE(layout.size.has_value());
      EXPECT_GT(layout.bound, static_cast<std::uint64_t>(c.size) + 3);
      EXPECT_EQ(listed.files.size(), 2u);
      EXPECT_EQ(listed.bytes, static_cast<std::uint64_t>(c.size) + 3);
    }
  }
}

// A name zip_dir would refuse is refused by the walk that tells the size,
// with zip_dir's error, before any archive is started: also after the point
// where the archive is known to need ZIP64 records, where the walk no longer
// examines the entries but still reads their names.
TEST(ArchiveWhileWritten, ANameThatIsNotUtf8IsRefusedBeforeZipping) {
  struct Case {
    const char* name;
    bool zip64_first;  // a sparse file that takes the archive to 4 GiB comes first
  };
  for (const Case c : {Case{"alone", false}, Case{"after the ZIP64 point", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::make_dirs(dir / "src/first");
    test::make_dirs(dir / "src/second");
    // The folder listed first takes the large file, the other the name.
    std::string first = "first", second = "second";
    for (const std::string& name : util::read_folder(dir / "src").names) {
      if (name == "second") std::swap(first, second);
      break;
    }
    if (c.zip64_first) {
      const int fd = ::open((dir / ("src/" + first + "/big")).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      // The largest file an entry holds.
      ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) - 2), 0);
      ::close(fd);
    }
    test::write_file(dir / ("src/" + second + "/ok.txt"), "ok");
    test::write_file(dir / ("src/" + second + "/deeper/caf\xe9.txt"), "x");
    try {
      archive::predict_archive_size(dir / "src");
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "\"src/" + second + "/deeper/caf\\xE9.txt\" Is a Non UTF-8 Path");
    }
  }
}

}  // namespace
}  // namespace vorbix
