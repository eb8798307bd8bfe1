// ZIP archives read as inventories. The archives are made by Python's zipfile
// module and the expected digests come from its hashlib, so the reader is
// checked against an independent writer and an independent MD5.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "diff/source.hpp"
#include "inventory/record.hpp"
#include "ui/reporter.hpp"
#include "support/testutil.hpp"
#include "archive/little_endian.hpp"
#include "archive/zip_reader.hpp"
#include "archive/zip_records.hpp"
#include "util/error.hpp"

namespace vorbix::archive {
namespace {

using test::TempDir;

// Lines reported as the program reports them: to standard output, which the
// tests capture.
ui::StdoutReporter console;

// Runs a Python script with the arguments; the test fails when it does.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = test::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// "folder|file|size|hash" for each record read.
std::vector<std::string> read_lines(const std::string& zip) {
  std::vector<std::string> out;
  for (const auto& r : read_zip(zip)) {
    out.push_back(r.folder + "|" + r.file + "|" + std::to_string(r.size) + "|" + r.hash);
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

std::string error_of(const std::string& zip) {
  return test::error_of([&] { read_zip(zip); });
}

// The archive's bytes held in memory and read through a ByteSource, as the
// verification reads a decrypted archive; `fail_from` makes every read that
// reaches that offset fail.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::uint64_t fail_from = UINT64_MAX)
      : bytes_(std::move(bytes)), fail_from_(fail_from) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (offset + buf.size() > fail_from_ && offset < bytes_.size()) {
      throw Error("the source failed at " + std::to_string(offset));
    }
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - offset);
    std::copy_n(bytes_.data() + offset, n, reinterpret_cast<char*>(buf.data()));
    return n;
  }

 private:
  std::string bytes_;
  std::uint64_t fail_from_;
};

std::vector<inventory::Stats> read_through_source(const std::string& zip) {
  MemorySource source(test::read_file(zip));
  std::vector<inventory::Stats> out;
  read_zip(source, zip, [&](const inventory::RecordView& r) { out.push_back(inventory::to_stats(r)); });
  return out;
}

// The same archive read from its file and through a source: the same records.
void expect_same_through_source(const std::string& zip) {
  EXPECT_EQ(read_through_source(zip), read_zip(zip)) << zip;
}

// ---------------------------------------------------------------------------
// Entry names

struct SplitCase {
  const char* name;
  const char* folder;
  const char* file;
};

class SplitEntryName : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitEntryName, AtTheLastSlash) {
  const auto& c = GetParam();
  EXPECT_EQ(zip_detail::split_entry_name(c.name), (std::pair<std::string, std::string>{c.folder, c.file}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitEntryName,
    testing::Values(SplitCase{"proj/sub/a.txt", "proj/sub", "a.txt"},
                    SplitCase{"a.txt", "", "a.txt"},
                    SplitCase{"proj/a.txt", "proj", "a.txt"},
                    SplitCase{"/etc/passwd", "/etc", "passwd"},
                    SplitCase{"/top", "/", "top"},
                    SplitCase{"../../outside.txt", "../..", "outside.txt"},
                    SplitCase{"proj//a", "proj/", "a"},
                    SplitCase{"back\\slash/x", "back\\slash", "x"}));

// ---------------------------------------------------------------------------
// What is taken for an archive

struct DetectCase {
  const char* test;
  const char* name;
  std::string content;  // "<dir>" makes a folder
  bool archive;
};

class ZipDetection : public testing::TestWithParam<DetectCase> {};

TEST_P(ZipDetection, ByExtensionAndSignature) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string path = dir / c.name;
  if (c.content == "<dir>") {
    test::make_dirs(path);
  } else {
    test::write_file(path, c.content);
  }
  EXPECT_EQ(is_zip_archive(path), c.archive);
  // The comparison's format switch takes the same files for archives.
  EXPECT_EQ(diff::fingerprint_source(path) == diff::FingerprintSource::kZipArchive, c.archive);
}

const std::string kLocal = std::string("PK\x03\x04", 4) + std::string(26, '\0');
const std::string kEmptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipDetection,
    testing::Values(DetectCase{"LowerCase", "b.zip", kLocal, true},
                    DetectCase{"UpperCase", "B.ZIP", kLocal, true},
                    DetectCase{"MixedCase", "b.Zip", kLocal, true},
                    DetectCase{"ArchiveWithoutEntries", "e.zip", kEmptyArchive, true},
                    DetectCase{"CsvNamedZip", "b.zip", "folder,file,size,hash\n", false},
                    DetectCase{"EmptyFileNamedZip", "b.zip", "", false},
                    DetectCase{"ShorterThanTheSignature", "b.zip", "PK\x03", false},
                    DetectCase{"OtherExtension", "b.csv", kLocal, false},
                    DetectCase{"ZipInTheStemOnly", "b.zip.csv", kLocal, false},
                    DetectCase{"HiddenNameWithoutExtension", ".zip", kLocal, false},
                    DetectCase{"FolderNamedZip", "d.zip", "<dir>", false}),
    [](const auto& c) { return std::string(c.param.test); });

// The signatures as the format's bytes spell them, read as the reader and
// the writer read and write a 32-bit field.
TEST(ZipRecords, SignaturesAreTheFormatsBytes) {
  struct Sig {
    const char* bytes;
    std::uint32_t value;
  };
  for (const Sig& s : {Sig{"PK\x03\x04", kLocalSig}, Sig{"PK\x01\x02", kCentralSig},
                       Sig{"PK\x05\x06", kEndSig}, Sig{"PK\x06\x07", kLocatorSig},
                       Sig{"PK\x06\x06", kEnd64Sig}}) {
    EXPECT_EQ(get32(reinterpret_cast<const std::uint8_t*>(s.bytes)), s.value);
  }
}

TEST(ZipDetection, MissingFileIsReadAsCsv) {
  TempDir dir;
  EXPECT_FALSE(is_zip_archive(dir / "missing.zip"));
  EXPECT_EQ(diff::fingerprint_source(dir / "missing.zip"), diff::FingerprintSource::kCsvFile);
}

TEST(ZipDetection, ReadFingerprintSaysWhatItReads) {
  TempDir dir;
  python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('p/a.txt', b'a')\n",
      {dir / "b.ZIP"});
  testing::internal::CaptureStdout();
  const auto records = diff::read_fingerprint(dir / "b.ZIP", console);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Reading fingerprint from ZIP archive: " + (dir / "b.ZIP") + "\n");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (inventory::Stats{"p", "a.txt", 1, "0cc175b9c0f1b6a831c399e269772661"}));
}

// ---------------------------------------------------------------------------
// Records

// Writes an archive with entries of every kind the reader must take, and
// prints the expected record lines (hashlib's MD5) of its file entries.
const char* const kVarietyScript = R"(
import sys, zipfile, hashlib, io
out = sys.argv[1]
files = [
    ('proj/a.txt', b'alpha\n', zipfile.ZIP_STORED, False),
    ('proj/sub/b.txt', b'bravo ' * 5000, zipfile.ZIP_DEFLATED, False),
    ('proj/sub/deeper/big.bin', bytes(range(256)) * 700, zipfile.ZIP_DEFLATED, True),
    ('proj/empty', b'', zipfile.ZIP_STORED, True),
    ('../outside.txt', b'not a path', zipfile.ZIP_STORED, False),
    ('/abs/olute.txt', b'text only', zipfile.ZIP_DEFLATED, False),
]
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(out, 'wb') as f:
    # Written to a stream that cannot seek: every entry gets a data descriptor.
    with zipfile.ZipFile(Unseekable(f), 'w') as z:
        z.writestr(zipfile.ZipInfo('proj/sub/'), b'')
        for name, data, method, zip64 in files:
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            with z.open(info, 'w', force_zip64=zip64) as e:
                e.write(data)
for name, data, method, zip64 in files:
    folder, _, file = name.rpartition('/')
    if name.startswith('/') and name.count('/') == 1: folder = '/'
    print('%s|%s|%d|%s' % (folder, file, len(data), hashlib.md5(data).hexdigest()))
)";

TEST(ReadZip, EveryKindOfEntryAsText) {
  TempDir dir;
  test::make_dirs(dir / "in");
  const std::string zip = dir / "in/variety.zip";
  const auto expected = split_lines(python(kVarietyScript, {zip}));
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(read_lines(zip), expected);
  expect_same_through_source(zip);
  // Names with ".." or a root are text: nothing appeared outside or inside.
  EXPECT_FALSE(test::exists(dir / "outside.txt"));
  EXPECT_FALSE(test::exists(dir / "in/outside.txt"));
  const auto zipinfo = test::run({"zipinfo", "-1", zip});
  EXPECT_NE(zipinfo.out.find("proj/sub/\n"), std::string::npos) << zipinfo.out;
}

TEST(ReadZip, NameThatIsNotUtf8BecomesReplacementCharacters) {
  TempDir dir;
  const std::string zip = dir / "latin1.zip";
  python(R"(
import sys, zipfile
class RawName(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode('utf-8', 'surrogateescape'), self.flag_bits
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr(RawName('proj/caf' + chr(0xdce9) + '.txt'), b'koffie')
)",
         {zip});
  const auto records = read_zip(zip);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].folder, "proj");
  EXPECT_EQ(records[0].file, "caf\xEF\xBF\xBD.txt");
}

TEST(ReadZip, ArchiveWithoutEntries) {
  TempDir dir;
  python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').close()\n", {dir / "e.zip"});
  EXPECT_TRUE(is_zip_archive(dir / "e.zip"));
  EXPECT_TRUE(read_zip(dir / "e.zip").empty());
  EXPECT_TRUE(read_through_source(dir / "e.zip").empty());
}

TEST(ReadZip, Zip64EndRecordsOfManyEntries) {
  TempDir dir;
  const std::string zip = dir / "many.zip";
  // 65,537 entries need the ZIP64 end records; the reader must find all.
  const auto out = python(R"(
import sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(65537):
        z.writestr('t/d%d/f%d' % (i // 1000, i), b'%d\n' % i)
with open(sys.argv[1], 'rb') as f:
    data = f.read()
print(int(data.find(b'PK\x06\x06') >= 0))
print(hashlib.md5(b'65536\n').hexdigest())
)",
                          {zip});
  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0], "1") << "no ZIP64 end record written";
  const auto records = read_zip(zip);
  ASSERT_EQ(records.size(), 65537u);
  EXPECT_EQ(records.front(), (inventory::Stats{"t/d0", "f0", 2, "897316929176464ebc9ad085f31e7284"}));
  EXPECT_EQ(records.back(), (inventory::Stats{"t/d65", "f65536", 6, lines[1]}));
  expect_same_through_source(zip);
}

// A source that fails is the cause, not the archive: its own error comes up
// whether the end records, the directory or an entry's data was being read.
TEST(ReadZip, ThroughASourceItsFailureIsPassedUp) {
  TempDir dir;
  const std::string zip = dir / "two.zip";
  python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('p/a.txt', b'hello world\n' * 2000)
    z.writestr('p/b.txt', b'second\n')
)",
         {zip});
  const std::string bytes = test::read_file(zip);
  for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{100}, bytes.size() - 30}) {
    SCOPED_TRACE(from);
    MemorySource source(bytes, from);
    const std::string error = test::error_of([&] {
      read_zip(source, zip, [](const inventory::RecordView&) {});
    });
    EXPECT_TRUE(error.starts_with("the source failed at ")) << error;
  }
}

// A larger archive is hashed on several threads: the records still come in
// archive order, and of two damaged entries the first is the one reported.
TEST(ReadZip, LargeArchiveInOrderAndFirstErrorFirst) {
  TempDir dir;
  const std::string good = dir / "large.zip";
  const std::string bad = dir / "large-bad.zip";
  const auto out = python(R"(
import sys, zipfile, hashlib, random
rng = random.Random(7)
entries = []
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(24):
        data = rng.randbytes(300000 + i)
        method = zipfile.ZIP_DEFLATED if i % 3 == 0 else zipfile.ZIP_STORED
        z.writestr(zipfile.ZipInfo('big/e%02d.bin' % i), data, compress_type=method)
        entries.append(data)
for i, data in enumerate(entries):
    print('big|e%02d.bin|%d|%s' % (i, len(data), hashlib.md5(data).hexdigest()))
raw = bytearray(open(sys.argv[1], 'rb').read())
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in (10, 17):
        info = z.getinfo('big/e%02d.bin' % i)
        raw[info.header_offset + 30 + len(info.filename) + 100] ^= 0x55
open(sys.argv[2], 'wb').write(raw)
)",
                          {good, bad});
  const auto expected = split_lines(out);
  ASSERT_EQ(expected.size(), 24u);
  EXPECT_EQ(read_lines(good), expected);
  EXPECT_EQ(error_of(bad), "ZIP entry 'big/e10.bin' in '" + bad +
                               "' is damaged: its CRC-32 does not match its contents");
}

// More entries than the hashing threads have lanes, with sizes on both sides
// of MD5's 64-byte block and of the 56 bytes where its padding takes a second
// block, stored and deflated: each record still has hashlib's digest, in
// archive order, and of two damaged entries the earlier one is reported.
TEST(ReadZip, ManyEntriesOfEverySizeAcrossLanes) {
  TempDir dir;
  const std::string good = dir / "many.zip";
  const std::string bad = dir / "many-bad.zip";
  const auto out = python(R"(
import sys, zipfile, hashlib, random
rng = random.Random(11)
sizes = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 65535, 65536, 65537]
entries = []
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(90):
        # One big entry keeps the archive above the size read on threads.
        data = rng.randbytes(5000000 if i == 3 else sizes[i % len(sizes)] + i // len(sizes))
        method = zipfile.ZIP_DEFLATED if i % 4 == 0 else zipfile.ZIP_STORED
        z.writestr(zipfile.ZipInfo('m/e%02d' % i), data, compress_type=method)
        entries.append(data)
for i, data in enumerate(entries):
    print('m|e%02d|%d|%s' % (i, len(data), hashlib.md5(data).hexdigest()))
raw = bytearray(open(sys.argv[1], 'rb').read())
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in (77, 45):
        info = z.getinfo('m/e%02d' % i)
        raw[info.header_offset + 30 + len(info.filename) + 20] ^= 0x55
open(sys.argv[2], 'wb').write(raw)
)",
                          {good, bad});
  const auto expected = split_lines(out);
  ASSERT_EQ(expected.size(), 90u);
  EXPECT_EQ(read_lines(good), expected);
  EXPECT_EQ(error_of(bad), "ZIP entry 'm/e45' in '" + bad +
                               "' is damaged: its CRC-32 does not match its contents");
}

// ---------------------------------------------------------------------------
// ZIP64 fields: 0xFFFFFFFF in a 32-bit field (0xFFFF in a count) means the
// value is in the ZIP64 extra field or end record

// Writes a two-entry archive (p/a.txt stored, p/b.txt deflated) by hand with
// the ZIP64 fields argv[1] asks for, checks that Python's zipfile reads it
// back, and prints the expected record lines.
const char* const kZip64Script = R"(
import sys, struct, zlib, zipfile, hashlib
kind, out = sys.argv[1], sys.argv[2]
FF = 0xFFFFFFFF
entries = [(b'p/a.txt', b'hello\n', 0), (b'p/b.txt', b'bravo ' * 50, 8)]
body, central = b'', b''
for name, data, method in entries:
    if method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = c.compress(data) + c.flush()
    else:
        packed = data
    crc, offset = zlib.crc32(data), len(body)
    local_sizes, local_extra = (len(packed), len(data)), b''
    if kind == 'local-zip64':
        local_sizes, local_extra = (FF, FF), struct.pack('<HHQQ', 1, 16, len(data), len(packed))
    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, method, 0, 0x21, crc, *local_sizes,
                        len(name), len(local_extra)) + name + local_extra + packed
    # (size, packed size, offset) as the central record holds them, and the
    # ZIP64 values in their order in the extra field.
    fields, wide = [len(data), len(packed), offset], []
    if kind in ('offset', 'offset-wrong', 'after-other-extra', 'local-zip64'):
        far = [2]
    elif kind == 'all':
        far = [0, 1, 2]
    elif kind == 'packed-and-offset':
        far = [1, 2]
    else:
        far = []
    for i in far:
        wide.append(fields[i] + (7 if kind == 'offset-wrong' and i == 2 and offset else 0))
        fields[i] = FF
    extra = struct.pack('<HH', 1, 8 * len(wide)) + b''.join(struct.pack('<Q', v) for v in wide) if wide else b''
    if kind == 'after-other-extra':
        extra = struct.pack('<HHBI', 0x5455, 5, 1, 0) + extra
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | 45, 45, 0, method, 0, 0x21,
                           crc, fields[1], fields[0], len(name), len(extra), 0, 0, 0, 0o100755 << 16,
                           fields[2]) + name + extra
if kind == 'offset-wrong':
    # Room after the last entry, so that its offset moved on stays before
    # the central directory (and meets no local header there).
    body += bytes(8)
count, cd_size, cd_offset = 2, len(central), len(body)
tail = b''
if kind == 'end64':
    end64_at = len(body) + len(central)
    tail = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
    tail += struct.pack('<IIQI', 0x07064b50, 0, end64_at, 1)
    count, cd_size, cd_offset = 0xFFFF, FF, FF
archive = body + central + tail + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, cd_size,
                                               cd_offset, 0)
if kind == 'prefix':
    archive = b'#!/bin/sh\nexit 0\n' * 10 + archive
open(out, 'wb').write(archive)
if kind != 'offset-wrong':
    with zipfile.ZipFile(out) as z:
        assert z.testzip() is None
        assert [z.read(n.decode()) for n, _, _ in entries] == [d for _, d, _ in entries]
for name, data, _ in entries:
    print('p|%s|%d|%s' % (name.decode()[2:], len(data), hashlib.md5(data).hexdigest()))
)";

class Zip64Fields : public testing::TestWithParam<const char*> {};

TEST_P(Zip64Fields, ValuesComeFromTheZip64Field) {
  TempDir dir;
  const std::string zip = dir / "z.zip";
  const auto expected = split_lines(python(kZip64Script, {GetParam(), zip}));
  ASSERT_EQ(expected.size(), 2u);
  // Info-ZIP's unzip takes the archive as well.
  const auto checked = test::run({"unzip", "-t", zip});
  EXPECT_NE(checked.out.find("No errors detected"), std::string::npos) << checked.out << checked.err;
  EXPECT_EQ(read_lines(zip), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Zip64Fields,
                         testing::Values(
                             // Local header offsets of 0xFFFFFFFF, as for entries past 4 GiB.
                             "offset",
                             // Both sizes and the offset, in that order in the field.
                             "all",
                             // The compressed size and the offset: the first value is not
                             // the uncompressed size.
                             "packed-and-offset",
                             // The ZIP64 field after another extra field.
                             "after-other-extra",
                             // The local headers hold 0xFFFFFFFF sizes and their own field.
                             "local-zip64",
                             // The end record's count, size and offset in the ZIP64 end record.
                             "end64",
                             // Offsets counted from the archive's start after other data.
                             "prefix"),
                         [](const auto& c) {
                           std::string name = c.param;
                           std::erase(name, '-');
                           return name;
                         });

// The offset the ZIP64 field gives is the one used: pointing it off the local
// header is noticed.
TEST(Zip64Fields, AWrongOffsetInTheFieldIsNoticed) {
  TempDir dir;
  const std::string zip = dir / "z.zip";
  python(kZip64Script, {"offset-wrong", zip});
  EXPECT_EQ(error_of(zip), "ZIP entry 'p/b.txt' in '" + zip +
                               "' is damaged: its local header is missing or does not match its "
                               "central record");
}

// ---------------------------------------------------------------------------
// Damaged and unreadable archives

// Builds a two-entry archive (p/a.txt, p/b.txt) and damages it as argv[1]
// says, writing the result to argv[2].
const char* const kDamageScript = R"(
import sys, zipfile, io, struct
kind, out = sys.argv[1], sys.argv[2]
deflated = kind in ('inflate', 'short')
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
buf = io.BytesIO()
target = Unseekable(buf) if kind == 'short' else buf
with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED) as z:
    z.writestr('p/a.txt', b'hello world\n' * 20)
    z.writestr('p/b.txt', b'second\n')
d = bytearray(buf.getvalue())
local_a = 0
local_b = d.find(b'PK\x03\x04', 4)
central_a = d.find(b'PK\x01\x02')
central_b = d.find(b'PK\x01\x02', central_a + 4)
data_a = 30 + struct.unpack_from('<H', d, 26)[0] + struct.unpack_from('<H', d, 28)[0]
if kind == 'cut':
    d = d[:len(d) // 2]
elif kind == 'directory':
    d[central_b + 2] = 0x7f
elif kind == 'crc':
    d[data_a + 3] ^= 0x20
elif kind == 'local-header':
    d[local_b + 3] = 0x7f
elif kind == 'inflate':
    d[data_a] = 0xff
elif kind == 'encrypted':
    for at in (local_a + 6, central_a + 8):
        d[at] |= 1
elif kind == 'method':
    for at in (local_a + 8, central_a + 10):
        struct.pack_into('<H', d, at, 12)
elif kind == 'short':
    size = struct.unpack_from('<I', d, central_a + 24)[0]
    struct.pack_into('<I', d, central_a + 24, size + 1)
open(out, 'wb').write(d)
)";

struct DamageCase {
  const char* kind;
  std::string message;  // "{path}" stands for the archive's path
};

class DamagedArchive : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedArchive, FailsNamingWhatIsDamaged) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string zip = dir / "bad.zip";
  python(kDamageScript, {c.kind, zip});
  std::string expected = c.message;
  expected.replace(expected.find("{path}"), 6, zip);
  EXPECT_EQ(error_of(zip), expected);
  // Read through a source, the same damage gives the same error.
  EXPECT_EQ(test::error_of([&] { read_through_source(zip); }), expected);
}

const std::string kEntryA = "ZIP entry 'p/a.txt' in '{path}' ";
const std::string kEntryB = "ZIP entry 'p/b.txt' in '{path}' ";

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedArchive,
    testing::Values(
        DamageCase{"cut", "ZIP archive '{path}' is damaged: its end of central directory record "
                          "cannot be read"},
        DamageCase{"directory", "ZIP archive '{path}' is damaged: its central directory cannot be "
                                "read after entry 'p/a.txt'"},
        DamageCase{"crc", kEntryA + "is damaged: its CRC-32 does not match its contents"},
        DamageCase{"local-header", kEntryB + "is damaged: its local header is missing or does not "
                                             "match its central record"},
        DamageCase{"inflate", kEntryA + "is damaged: its compressed data cannot be inflated"},
        DamageCase{"encrypted", kEntryA + "is encrypted"},
        DamageCase{"method", kEntryA + "uses compression method 12 (only stored and deflated "
                                       "entries can be read)"},
        DamageCase{"short", kEntryA + "is damaged: its data ends after 240 of 241 bytes"}),
    [](const auto& c) {
      std::string name = c.param.kind;
      std::erase(name, '-');
      return name;
    });

TEST(ReadZip, UnreadableArchiveGivesTheSystemsError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  python("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('a', b'')\n",
         {dir / "locked.zip"});
  ASSERT_EQ(::chmod((dir / "locked.zip").c_str(), 0), 0);
  EXPECT_EQ(error_of(dir / "locked.zip"), "Permission denied");
}

}  // namespace
}  // namespace vorbix::archive
