// The archive's two writers: the records written here (archives below
// 4 GiB) and minizip's (any size) give the same bytes for the same entries,
// stored and deflated; among them an empty file, a name that is not ASCII,
// files of several pieces and one larger than the direct writer's buffer
// (its header completed in the file), and counts around the ZIP64 end
// records' threshold.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/zip_direct.hpp"
#include "archive/zip_output.hpp"
#include "archive/zip_pieces.hpp"
#include "archive/zip_records.hpp"
#include "archive/zip_writer.hpp"
#include "inventory/tree.hpp"
#include "support/testutil.hpp"
#include "ui/reporter.hpp"

namespace vorbix {
namespace {

using test::TempDir;

// The archive of `tree` by one writer, at a fixed time.
template <class Writer>
std::string archive_with(const inventory::Tree& tree, const std::string& path, archive::Entries entries) {
  ui::NullReporter quiet;
  ui::Task progress = quiet.task("", "", false, 0, 0);
  Writer writer(path, nullptr);
  const std::uint32_t when = archive::zip_detail::dos_date_time(1767225600);  // 2026-01-01
  (void)archive::zip_detail::archive_files(tree, writer, when, quiet, progress, nullptr, entries);
  writer.finish();
  return test::read_file(path);
}

struct Kind {
  const char* name;
  archive::Entries entries;
};

class BothWriters : public testing::TestWithParam<Kind> {};

TEST_P(BothWriters, GiveTheSameBytes) {
  TempDir dir;
  test::write_file(dir / "src/a.txt", "hello\n");
  test::write_file(dir / "src/empty", "");
  test::write_file(dir / "src/sub/caf\xc3\xa9.c", std::string(3000, 'c'));
  test::write_file(dir / "src/sub/pieces.bin", test::pseudo_random((std::size_t{3} << 19) + 11));
  test::write_file(dir / "src/large.bin", test::pseudo_random((std::size_t{5} << 20) + 1));
  const inventory::Tree tree =
      inventory::list_tree(AT_FDCWD, dir / "src", archive::archive_tree_options(dir / "src"));
  const std::string direct =
      archive_with<archive::zip_detail::DirectZipWriter>(tree, dir / "direct.zip", GetParam().entries);
  const std::string minizip =
      archive_with<archive::zip_detail::ZipWriter>(tree, dir / "minizip.zip", GetParam().entries);
  EXPECT_EQ(direct.size(), minizip.size());
  EXPECT_TRUE(direct == minizip) << "the archives differ";
  const auto tested = test::sh("unzip -tq " + test::quote(dir / "direct.zip"));
  EXPECT_EQ(tested.status, 0) << tested.out;
}

INSTANTIATE_TEST_SUITE_P(Entries, BothWriters,
                         testing::Values(Kind{"Stored", archive::Entries::kStored},
                                         Kind{"Deflated", archive::Entries::kDeflated}),
                         test::CaseName{});

TEST(BothWriters, GiveTheSameEndRecordsAroundSixtyFiveThousandEntries) {
  for (const int count : {65534, 65535, 65536}) {
    SCOPED_TRACE(count);
    TempDir dir;
    std::filesystem::create_directories(dir / "src");
    for (int i = 0; i < count; ++i) test::write_file(dir / ("src/" + std::to_string(i)), "");
    const inventory::Tree tree =
        inventory::list_tree(AT_FDCWD, dir / "src", archive::archive_tree_options(dir / "src"));
    const std::string direct = archive_with<archive::zip_detail::DirectZipWriter>(
        tree, dir / "direct.zip", archive::Entries::kStored);
    const std::string minizip =
        archive_with<archive::zip_detail::ZipWriter>(tree, dir / "minizip.zip", archive::Entries::kStored);
    EXPECT_TRUE(direct == minizip) << "the archives differ";
    EXPECT_EQ(direct.size(), *archive::archive_layout(tree).size);
  }
}

}  // namespace
}  // namespace vorbix
