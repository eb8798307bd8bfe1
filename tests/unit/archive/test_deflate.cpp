// Deflating in pieces: the pieces of a file, each from a fresh stream and
// joined in order, inflate (one raw stream, read by zlib's inflate) to the
// file; the CRC-32 joined from the pieces' is the whole file's; no file
// deflates past the bound the free-space check counts on. And the deflated
// archive of a folder: what its watcher is told of each file, and its bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/deflate.hpp"
#include "archive/zip_writer.hpp"
#include "inventory/tree.hpp"
#include "support/testutil.hpp"
#include "ui/reporter.hpp"

namespace vorbix {
namespace {

using test::TempDir;

// The bytes of one raw deflate stream, inflated whole.
std::string inflate_raw(const std::vector<std::uint8_t>& stream, std::size_t expected) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out(expected + 1, '\0');  // room for one byte too many
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END) << "the joined pieces are not one whole stream";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream's end";
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

struct PieceCase {
  std::string name;
  std::size_t size;
  bool random;
};

constexpr std::size_t kPiece = 64 * 1024;  // small, so that the cases stay small

class DeflatePieces : public testing::TestWithParam<PieceCase> {};

TEST_P(DeflatePieces, JoinIntoTheFilesStream) {
  const PieceCase& c = GetParam();
  const std::string file = c.random ? test::pseudo_random(c.size) : test::source_text(c.size);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  archive::PieceDeflater deflater;
  std::vector<std::uint8_t> joined;  // each piece appended to the ones before
  std::uint32_t crc = 0;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kPiece, file.size() - at);
    const bool last = at + n == file.size();
    deflater.deflate({bytes + at, n}, last, joined);
    const std::uint32_t piece_crc = archive::crc32_of({bytes + at, n});
    crc = at == 0 ? piece_crc : archive::crc32_joined(crc, piece_crc, n);
    at += n;
  } while (at < file.size());

  EXPECT_EQ(inflate_raw(joined, file.size()), file);
  EXPECT_EQ(crc, crc32(0, bytes, static_cast<uInt>(file.size())));
  EXPECT_LE(joined.size(), archive::deflated_bound(file.size(), kPiece));
  if (!c.random && c.size > 1000) {
    EXPECT_LT(joined.size(), file.size() / 3);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DeflatePieces,
    testing::Values(PieceCase{"Empty", 0, false}, PieceCase{"OneByte", 1, false},
                    PieceCase{"PieceLessOne", kPiece - 1, false}, PieceCase{"Piece", kPiece, false},
                    PieceCase{"PiecePlusOne", kPiece + 1, false},
                    PieceCase{"ThreePiecesAndSome", 3 * kPiece + 17, false},
                    PieceCase{"RandomPiecePlusOne", kPiece + 1, true},
                    PieceCase{"RandomThreePieces", 3 * kPiece, true}),
    test::CaseName{});

// What the watcher learns of each file from the archive: its size and the
// MD5 of the bytes its entry holds, stored or deflated (md5sum's).
class Told final : public archive::ArchiveWatcher {
 public:
  void started(int) override {}
  void settled(std::uint64_t) override {}
  void hashed(std::size_t k, std::uint64_t size, std::string md5) override {
    hashes[k] = {size, std::move(md5)};
  }
  std::map<std::size_t, std::pair<std::uint64_t, std::string>> hashes;
};

class ArchiveEntries : public testing::TestWithParam<archive::Entries> {};

// Files of one piece, of several (deflated pieces are 256 KiB, stored ones
// 1 MiB), empty and incompressible ones.
TEST_P(ArchiveEntries, TellEachFilesSizeAndChecksumAndKeepTheLayout) {
  const archive::Entries entries = GetParam();
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"src/a.txt", test::source_text(3000)},
      {"src/empty", ""},
      {"src/large.txt", test::source_text(2 * archive::kDeflatePiece + 5)},
      {"src/random.bin", test::pseudo_random(archive::kDeflatePiece + 3)},
      {"src/sub/larger.bin", test::pseudo_random((std::size_t{5} << 19) + 7)},
  };
  for (const auto& [name, contents] : files) test::write_file(dir / name, contents);
  const inventory::Tree tree = inventory::list_tree(AT_FDCWD, dir / "src", archive::archive_tree_options(dir / "src"));
  const archive::ArchiveLayout layout = archive::archive_layout(tree, entries);
  EXPECT_EQ(layout.size.has_value(), entries == archive::Entries::kStored);

  Told told;
  ui::NullReporter quiet;
  const std::uint64_t total = archive::zip_tree(tree, dir / "a.zip", quiet, &told, entries);
  ASSERT_EQ(told.hashes.size(), files.size());
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < tree.files.size(); ++k) {
    const std::string path = tree.path_of(tree.events[tree.files[k]]);
    SCOPED_TRACE(path);
    const auto md5 = test::sh("md5sum " + test::quote(path) + " | cut -c1-32");
    EXPECT_EQ(told.hashes[k], std::make_pair(std::uint64_t{std::filesystem::file_size(path)},
                                             md5.out.substr(0, 32)));
    bytes += std::filesystem::file_size(path);
  }
  EXPECT_EQ(total, bytes);
  const auto archive = std::filesystem::file_size(dir / "a.zip");
  EXPECT_LE(archive, layout.bound);
  if (layout.size) {
    EXPECT_EQ(archive, *layout.size);
  } else {
    EXPECT_LT(archive, archive::archive_layout(tree).bound);
  }
  const auto tested = test::sh("unzip -tq " + test::quote(dir / "a.zip"));
  EXPECT_EQ(tested.status, 0) << tested.out;
  const auto listed = test::sh("unzip -Zv " + test::quote(dir / "a.zip") + " | grep -c 'compression method:.*" +
                               (entries == archive::Entries::kStored ? "none (stored)" : "deflated") + "'");
  EXPECT_EQ(listed.out, std::to_string(files.size()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveEntries,
                         testing::Values(archive::Entries::kStored, archive::Entries::kDeflated),
                         [](const testing::TestParamInfo<archive::Entries>& kind) {
                           return kind.param == archive::Entries::kStored ? "Stored" : "Deflated";
                         });

}  // namespace
}  // namespace vorbix
