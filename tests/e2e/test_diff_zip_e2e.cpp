// diff with a ZIP archive as one side, through the built program: archives
// of one tree made by Info-ZIP zip and by Python's zipfile module, compared
// with the CSV that `vorbix fingerprint` writes of the same tree; entries past
// 4 GiB; changed, missing and extra files; damaged archives.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e.hpp"
#include "support/testutil.hpp"

namespace vorbix::test {
namespace {

const std::string kBin = VORBIX_BIN;

// The tree every archive is made of: files at three levels, an empty one, a
// hidden one and one that spans several read pieces.
void make_tree(const TempDir& dir) {
  write_file(dir / "proj/a.txt", "alpha\n");
  write_file(dir / "proj/.hidden", "charlie");
  write_file(dir / "proj/empty", "");
  write_file(dir / "proj/sub/b.txt", std::string(5000, 'b'));
  write_file(dir / "proj/sub/deeper/c.bin", pseudo_random(200000));
}

// `vorbix fingerprint proj` in the folder: proj.csv.
void fingerprint(const TempDir& dir) {
  const auto fp = vorbix({"fingerprint", "proj"}, dir.path());
  ASSERT_EQ(fp.status, 0) << fp.err;
  ASSERT_TRUE(exists(dir / "proj.csv"));
}

const nlohmann::json kAllFiveUnchanged = {{"added", 0},     {"growth", 0},    {"modified", 0},
                                          {"moved", 0},     {"new_count", 5}, {"old_count", 5},
                                          {"removed", 0},   {"unmodified", 5}};

// Python writing proj.zip of the tree in the folder, the settings in `how`
// (a Python expression that is given `z`, `path` and `name`).
std::string python_zip(const std::string& how) {
  return "python3 - <<'EOF'\n"
         "import os, io, zipfile\n"
         "class Unseekable(io.RawIOBase):\n"
         "    def __init__(self, f): self.f = f\n"
         "    def writable(self): return True\n"
         "    def write(self, b): return self.f.write(b)\n"
         "def add(z, path, name, **kw):\n"
         "    info = zipfile.ZipInfo(name)\n"
         "    info.compress_type = kw.get('method', zipfile.ZIP_DEFLATED)\n"
         "    with open(path, 'rb') as src, z.open(info, 'w', force_zip64=kw.get('zip64', False)) as e:\n"
         "        e.write(src.read())\n"
         "def tree(z, dirs=False, **kw):\n"
         "    for root, subdirs, files in os.walk('proj'):\n"
         "        if dirs: z.writestr(zipfile.ZipInfo(root + '/'), b'')\n"
         "        for f in files: add(z, os.path.join(root, f), os.path.join(root, f), **kw)\n"
         "with open('proj.zip', 'wb') as out:\n"
         "    " + how + "\n"
         "EOF\n";
}

struct ArchiveCase {
  const char* name;
  std::string command;  // makes proj.zip of proj in the test's folder
};

class ArchiveOfTheSameTree : public testing::TestWithParam<ArchiveCase> {};

TEST_P(ArchiveOfTheSameTree, MatchesTheCsvFileForFile) {
  TempDir dir;
  make_tree(dir);
  fingerprint(dir);
  const auto made = sh(GetParam().command, {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  for (const auto& [old_fp, new_fp] : {std::pair{"proj.csv", "proj.zip"}, {"proj.zip", "proj.csv"}}) {
    const auto r = vorbix({"diff", "-j", old_fp, new_fp}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_of(r.out), kAllFiveUnchanged) << r.out;
  }
  const auto text = vorbix({"diff", "proj.csv", "proj.zip"}, dir.path());
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(after_header(text.out),
            "Reading fingerprint from CSV file: ./proj.csv\n"
            "   stripping common prefix: proj\n"
            "Reading fingerprint from ZIP archive: ./proj.zip\n"
            "   stripping common prefix: proj\n"
            "\nFingerprints vergeleken:\n"
            "Ongewijzigde bestanden: 5 (100.00%)\n"
            "Toegevoegd: 0 (0.00%)\n"
            "Verplaatst: 0 (0.00%)\n"
            "Verwijderd: 0 (0.00%)\n"
            "Gewijzigd: 0 (0.00%)\n"
            "Aantal oude bestanden: 5\n"
            "Aantal nieuwe bestanden: 5\n"
            "Groei: 0 bytes\n"
            "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveOfTheSameTree,
    testing::Values(
        // Info-ZIP adds an entry for every folder too.
        ArchiveCase{"InfoZipStored", "zip -q -r -0 proj.zip proj"},
        ArchiveCase{"InfoZipDeflated", "zip -q -r -9 proj.zip proj"},
        ArchiveCase{"PythonDataDescriptors",
                    python_zip("with zipfile.ZipFile(Unseekable(out), 'w') as z: tree(z)")},
        ArchiveCase{"PythonZip64", python_zip("with zipfile.ZipFile(out, 'w') as z: tree(z, "
                                              "zip64=True, method=zipfile.ZIP_STORED)")},
        ArchiveCase{"PythonZip64Deflated",
                    python_zip("with zipfile.ZipFile(out, 'w') as z: tree(z, zip64=True)")},
        ArchiveCase{"PythonDirectoryEntries",
                    python_zip("with zipfile.ZipFile(out, 'w') as z: tree(z, dirs=True)")}),
    test::CaseName());

// A folder walk refuses a name that is not UTF-8, so no CSV holds one; an
// archive may. Such an entry is text with U+FFFD for the stray bytes, and
// shows as an extra file beside the tree's own.
TEST(DiffZip, EntryNameThatIsNotUtf8IsReadAsText) {
  TempDir dir;
  make_tree(dir);
  fingerprint(dir);
  // The name's bytes as Latin-1 gives them, without the UTF-8 flag.
  const auto made = sh(python_zip(
                           "with zipfile.ZipFile(out, 'w') as z:\n"
                           "        tree(z)\n"
                           "        class Raw(zipfile.ZipInfo):\n"
                           "            def _encodeFilenameFlags(self):\n"
                           "                return self.filename.encode('latin-1'), self.flag_bits\n"
                           "        z.writestr(Raw('proj/caf\\xe9.txt'), b'koffie')"),
                       {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(sh("python3 -c \"import sys; print(b'proj/caf\\\\xe9.txt' in open('proj.zip', 'rb').read())\"",
               {.cwd = dir.path()}).out, "True\n");

  const auto r = vorbix({"diff", "-j", "-v", "proj.csv", "proj.zip"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = json_of(r.out);
  EXPECT_EQ(doc["added"], nlohmann::json::array({"caf\xEF\xBF\xBD.txt"})) << r.out;
  EXPECT_EQ(doc["old_count"], 5);
  EXPECT_EQ(doc["new_count"], 6);
  EXPECT_EQ(doc["modified"], nlohmann::json::array());
  EXPECT_EQ(doc["removed"], nlohmann::json::array());
  EXPECT_EQ(doc["growth"], 6);
}

TEST(DiffZip, ChangedMissingAndExtraFiles) {
  TempDir dir;
  make_tree(dir);
  fingerprint(dir);
  write_file(dir / "proj/a.txt", "alpha, changed\n");
  ASSERT_EQ(std::remove((dir / "proj/.hidden").c_str()), 0);
  write_file(dir / "proj/sub/new.txt", "fresh");
  write_file(dir / "proj/moved.bin", pseudo_random(200000));
  ASSERT_EQ(std::remove((dir / "proj/sub/deeper/c.bin").c_str()), 0);
  ASSERT_EQ(sh("zip -q -r proj.zip proj", {.cwd = dir.path()}).status, 0);

  const auto r = vorbix({"diff", "-j", "-v", "proj.csv", "proj.zip"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = json_of(r.out);
  EXPECT_EQ(doc["modified"], nlohmann::json::array({"a.txt"}));
  EXPECT_EQ(doc["removed"], nlohmann::json::array({".hidden"}));
  EXPECT_EQ(doc["added"], nlohmann::json::array({"/sub/new.txt"}));
  EXPECT_EQ(doc["moved"], nlohmann::json::parse(R"([["/sub/deeper/c.bin", "moved.bin"]])"));
  EXPECT_EQ(doc["old_count"], 5);
  EXPECT_EQ(doc["new_count"], 5);
  // (15 + 5) - (6 + 7)
  EXPECT_EQ(doc["growth"], 7);
}

TEST(DiffZip, CsvNamedZipIsStillReadAsCsv) {
  TempDir dir;
  make_tree(dir);
  fingerprint(dir);
  write_file(dir / "copy.ZIP", read_file(dir / "proj.csv"));
  const auto r = vorbix({"diff", "-j", "proj.csv", "copy.ZIP"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Reading fingerprint from CSV file: ./copy.ZIP\n"), std::string::npos) << r.out;
  EXPECT_EQ(json_of(r.out), kAllFiveUnchanged);
}

struct DamageCase {
  const char* name;
  std::string damage;  // Python statements on `d`, the archive's bytes
  std::string error;
};

class DamagedArchive : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedArchive, FailsWithAClearErrorAndNoReport) {
  const auto& c = GetParam();
  TempDir dir;
  write_file(dir / "proj/a.txt", "alpha\n");
  write_file(dir / "proj/b.txt", "bravo\n");
  const auto csv = vorbix({"fingerprint", "proj"}, dir.path());
  ASSERT_EQ(csv.status, 0) << csv.err;
  ASSERT_EQ(sh("zip -q -0 proj.zip proj/a.txt proj/b.txt", {.cwd = dir.path()}).status, 0);
  const auto damaged = sh(
      "python3 - <<'EOF'\n"
      "d = bytearray(open('proj.zip', 'rb').read())\n"
      "data = 30 + int.from_bytes(d[26:28], 'little') + int.from_bytes(d[28:30], 'little')\n" +
          c.damage +
          "\nopen('proj.zip', 'wb').write(d)\n"
          "EOF\n",
      {.cwd = dir.path()});
  ASSERT_EQ(damaged.status, 0) << damaged.err;

  const auto r = vorbix({"diff", "proj.csv", "proj.zip"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + c.error + "\n");
  EXPECT_NE(r.out.find("Reading fingerprint from ZIP archive: ./proj.zip\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Fingerprints vergeleken"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedArchive,
    testing::Values(
        DamageCase{"CutShort", "d = d[:len(d) * 2 // 3]",
                   "ZIP archive './proj.zip' is damaged: its end of central directory record "
                   "cannot be read"},
        DamageCase{"WrongCrc", "d[data] ^= 1",
                   "ZIP entry 'proj/a.txt' in './proj.zip' is damaged: its CRC-32 does not match "
                   "its contents"},
        // The second entry's: an archive whose first bytes are no ZIP
        // signature is not taken for an archive at all.
        DamageCase{"BadLocalHeader", "d[d.find(b'PK\\x03\\x04', 4) + 2] = 0",
                   "ZIP entry 'proj/b.txt' in './proj.zip' is damaged: its local header is missing "
                   "or does not match its central record"},
        // The second central record made a copy of the first (CRC-32, sizes,
        // local header offset) under its own name: the first entry's bytes
        // would be read (inflated, hashed) once for each record.
        DamageCase{"TwoRecordsOfOneEntry",
                   "a = d.find(b'PK\\x01\\x02')\n"
                   "b = d.find(b'PK\\x01\\x02', a + 4)\n"
                   "d[b + 16:b + 28] = d[a + 16:a + 28]\n"
                   "d[b + 42:b + 46] = d[a + 42:a + 46]",
                   "ZIP entry 'proj/b.txt' in './proj.zip' is damaged: its local header and data "
                   "overlap those of entry 'proj/a.txt'"}),
    test::CaseName());

// Entries that start past 4 GiB, written by Python's zipfile: a stored entry
// of 4 GiB and 1 MiB of zeros (ZIP64 sizes) first, then small stored and
// deflated entries (ZIP64 offsets). The zeros are left as holes in the
// archive's file, so that it takes next to no disk; the CSV of the same files
// comes from hashlib.
TEST(DiffZip, EntriesPast4GiBFromAnotherWriter) {
  TempDir dir;
  const auto made = sh(
      "python3 - <<'EOF'\n"
      "import zipfile, hashlib\n"
      "class Sparse:\n"
      "    def __init__(self, f): self.f = f\n"
      "    def write(self, b):\n"
      "        b = bytes(b)\n"
      "        if len(b) >= 4096 and b.count(0) == len(b): self.f.seek(len(b), 1)\n"
      "        else: self.f.write(b)\n"
      "        return len(b)\n"
      "    def tell(self): return self.f.tell()\n"
      "    def seek(self, *a): return self.f.seek(*a)\n"
      "    def seekable(self): return True\n"
      "    def flush(self): self.f.flush()\n"
      "piece = bytes(1 << 20)\n"
      "rows = []\n"
      "def add(z, folder, file, pieces, method, zip64=False):\n"
      "    info = zipfile.ZipInfo(folder + '/' + file)\n"
      "    info.compress_type = method\n"
      "    md5, size = hashlib.md5(), 0\n"
      "    with z.open(info, 'w', force_zip64=zip64) as e:\n"
      "        for p in pieces:\n"
      "            e.write(p); md5.update(p); size += len(p)\n"
      "    rows.append('%s,%s,%d,%s\\n' % (folder, file, size, md5.hexdigest()))\n"
      "with open('big4.zip', 'wb') as out, zipfile.ZipFile(Sparse(out), 'w') as z:\n"
      "    add(z, 'big4', 'zeros.bin', (piece for _ in range(4097)), zipfile.ZIP_STORED, True)\n"
      "    add(z, 'big4/after', 'a.txt', [b'alpha\\n'], zipfile.ZIP_STORED)\n"
      "    add(z, 'big4/after', 'b.txt', [b'b' * 5000], zipfile.ZIP_DEFLATED)\n"
      "    add(z, 'big4', 'z.txt', [b'zulu\\n'], zipfile.ZIP_STORED)\n"
      "open('big4.csv', 'w').write('folder,file,size,hash\\n' + ''.join(rows))\n"
      "with zipfile.ZipFile('big4.zip') as z:\n"
      "    for i in z.infolist()[1:]: assert i.header_offset > 0xFFFFFFFF, i\n"
      "EOF\n",
      // Hashing 4 GiB takes a while on a busy machine.
      {.cwd = dir.path(), .timeout_seconds = 1800});
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  const auto r = run({kBin, "diff", "-j", "big4.csv", "big4.zip"},
                     {.cwd = dir.path(), .env = {{"VORBIX_HOST", std::nullopt}}, .timeout_seconds = 1800});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json_of(r.out), (nlohmann::json{{"added", 0}, {"growth", 0}, {"modified", 0},
                                            {"moved", 0}, {"new_count", 4}, {"old_count", 4},
                                            {"removed", 0}, {"unmodified", 4}}))
      << r.out;
}

// An entry far larger than the memory the reader may take: it is hashed as
// it inflates, never held.
TEST(DiffZip, MemoryStaysFlatForALargeEntry) {
  TempDir dir;
  const auto made = sh(
      "python3 - <<'EOF'\n"
      "import zipfile, hashlib\n"
      "piece = bytes(1 << 20)\n"
      "md5 = hashlib.md5()\n"
      "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    with z.open('big/zeros', 'w') as e:\n"
      "        for _ in range(512):\n"
      "            e.write(piece); md5.update(piece)\n"
      "open('big.csv', 'w').write('folder,file,size,hash\\nbig,zeros,%d,%s\\n' % (512 << 20, md5.hexdigest()))\n"
      "EOF\n",
      {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto r = run({"/usr/bin/time", "-f", "%M", "-o", dir / "rss", kBin, "diff", "-j",
                      "big.csv", "big.zip"},
                     {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json_of(r.out)["unmodified"], 1) << r.out;
  const long peak_kib = std::stol(read_file(dir / "rss"));
  EXPECT_LT(peak_kib, 128 * 1024) << "peak RSS " << peak_kib << " KiB for a 512 MiB entry";
}

}  // namespace
}  // namespace vorbix::test
