// Hostile archives read as inventories: entries that share bytes with other
// entries or with the central directory, and entries whose data does not end
// where their records say. The archives are written byte by byte by a small
// Python writer below, so that each case holds exactly the fault it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive/zip_reader.hpp"
#include "inventory/record.hpp"
#include "support/testutil.hpp"
#include "util/error.hpp"

namespace vorbix::archive {
namespace {

using test::TempDir;

// Writes the archive of case argv[1] to argv[3]; with argv[2] "big" a stored
// entry of 4 MiB comes first, which makes the archive big enough to be
// hashed on several threads.
//
// Each entry: name, contents, method (0 stored, 8 deflated), and the faults:
// "alias" lists it in the central directory at another entry's local header
// (it has no bytes of its own), "extra" is a local extra field the central
// record does not repeat, "tail" bytes follow the deflate stream within the
// compressed size, "grow" is added to the compressed size in both headers,
// "size" and "crc_of" give the declared length and the bytes whose CRC-32 is
// declared, "offset" the local header offset the central record gives.
const char* const kWriter = R"(
import sys, struct, zlib
kind, big, out = sys.argv[1], sys.argv[2] == 'big', sys.argv[3]
text = b''.join(b'line %d of a file that deflates\n' % i for i in range(400))

def e(name, data=b'', method=8, **faults):
    d = dict(name=name.encode(), data=data, method=method)
    d.update(faults)
    return d

cases = {
    'sound': [e('p/', method=0), e('p/a.txt', text, extra=b'\x55\x54\x05\x00\x01\x00\x00\x00\x00'),
              e('p/b.txt', b'stored\n', method=0), e('p/empty', b'')],
    'same-header': [e('bomb-0.txt', text), e('bomb-1.txt', alias=0), e('bomb-2.txt', alias=0)],
    'folder-on-file': [e('p/a.txt', text), e('p/', method=0, alias=0)],
    'into-next': [e('p/a.txt', text, grow=4), e('p/b.txt', b'second\n')],
    'extra-into-next': [e('p/a.txt', text, extra=b'\x00\xff\x04\x00abcd', grow=4), e('p/b.txt', b'second\n')],
    'into-directory': [e('p/a.txt', text), e('p/b.txt', b'second\n', grow=8)],
    'past-directory': [e('p/a.txt', text), e('p/b.txt', b'second\n', offset=0x7fff0000)],
    'trailing': [e('p/a.txt', text, tail=b'extra')],
    'longer': [e('p/a.txt', text, size=600, crc_of=text[:600])],
    'stored-longer': [e('p/b.txt', b'stored bytes\n', method=0, size=8, crc_of=b'stored b')],
}
entries = cases[kind]
if big:
    entries = [e('filler.bin', bytes(4 << 20), method=0)] + entries
    for x in entries:
        if 'alias' in x: x['alias'] += 1

body, offsets, records = b'', [], []
for x in entries:
    if 'alias' in x:
        y = records[x['alias']]
        records.append(dict(y, name=x['name'], method=x['method']))
        continue
    data, method = x['data'], x['method']
    if method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        stored = c.compress(data) + c.flush() + x.get('tail', b'')
    else:
        stored = data
    packed = len(stored) + x.get('grow', 0)
    size = x.get('size', len(data))
    crc = zlib.crc32(x.get('crc_of', data))
    extra = x.get('extra', b'')
    at = len(body)
    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, packed, size,
                        len(x['name']), len(extra)) + x['name'] + extra + stored
    records.append(dict(name=x['name'], method=method, crc=crc, packed=packed, size=size,
                        offset=x.get('offset', at)))
central = b''
for r in records:
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | 20, 20, 0, r['method'], 0,
                           0x21, r['crc'], r['packed'], r['size'], len(r['name']), 0, 0, 0, 0,
                           0o100644 << 16, r['offset']) + r['name']
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(records), len(records), len(central),
                  len(body), 0)
open(out, 'wb').write(body + central + end)
)";

std::string write_case(const TempDir& dir, const std::string& kind, bool big) {
  const std::string zip = dir / (kind + (big ? "-big" : "") + ".zip");
  const auto r = test::run({"python3", "-c", kWriter, kind, big ? "big" : "small", zip});
  EXPECT_EQ(r.status, 0) << r.err;
  return zip;
}

// The archive's bytes read through a source, as verify reads a decrypted
// archive.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - offset);
    std::copy_n(bytes_.data() + offset, n, reinterpret_cast<char*>(buf.data()));
    return n;
  }

 private:
  std::string bytes_;
};

std::vector<std::string> lines_of(const std::vector<inventory::Stats>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.folder + "|" + r.file + "|" + std::to_string(r.size));
  return out;
}

std::vector<inventory::Stats> through_source(const std::string& zip) {
  MemorySource source(test::read_file(zip));
  std::vector<inventory::Stats> out;
  read_zip(source, zip, [&](const inventory::RecordView& r) { out.push_back(inventory::to_stats(r)); });
  return out;
}

TEST(ZipLayout, ASoundArchiveOfTheWriterReads) {
  // The writer's own archive, with a directory entry and a local extra
  // field, passes every check (so that the faults below are the cases').
  TempDir dir;
  for (const bool big : {false, true}) {
    const std::string zip = write_case(dir, "sound", big);
    std::vector<std::string> expected = {"p|a.txt|13090", "p|b.txt|7", "p|empty|0"};
    if (big) expected.insert(expected.begin(), "|filler.bin|4194304");
    EXPECT_EQ(lines_of(read_zip(zip)), expected);
    EXPECT_EQ(lines_of(through_source(zip)), expected);
  }
  // And unzip, an outside reader, takes it as sound too.
  const auto r = test::run({"unzip", "-tq", write_case(dir, "sound", false)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

struct FaultCase {
  const char* name;
  const char* kind;
  std::string message;  // after "ZIP entry "; "{path}" stands for the archive's path
};

class HostileArchive : public testing::TestWithParam<FaultCase> {};

TEST_P(HostileArchive, IsRefusedNamingTheEntry) {
  const auto& c = GetParam();
  TempDir dir;
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "hashed on several threads" : "hashed on one thread");
    const std::string zip = write_case(dir, c.kind, big);
    std::string expected = "ZIP entry " + c.message;
    expected.replace(expected.find("{path}"), 6, zip);
    EXPECT_EQ(test::error_of([&] { read_zip(zip); }), expected);
    EXPECT_EQ(test::error_of([&] { through_source(zip); }), expected);
  }
}

const std::string kOverlapA = "'p/a.txt' in '{path}' is damaged: its local header and data overlap ";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchive,
    testing::Values(
        // Three records of one deflated entry: each would be inflated and
        // hashed again.
        FaultCase{"OneEntryListedThrice", "same-header",
                  "'bomb-1.txt' in '{path}' is damaged: its local header and data overlap those of "
                  "entry 'bomb-0.txt'"},
        // A directory entry counts: its bytes are a file's.
        FaultCase{"FolderEntryOnAFilesHeader", "folder-on-file",
                  "'p/' in '{path}' is damaged: its local header and data overlap those of entry "
                  "'p/a.txt'"},
        FaultCase{"DataIntoTheNextHeader", "into-next", kOverlapA + "those of entry 'p/b.txt'"},
        // Found once the local header shows its extra field.
        FaultCase{"LocalExtraFieldIntoTheNextHeader", "extra-into-next",
                  kOverlapA + "those of entry 'p/b.txt'"},
        FaultCase{"DataIntoTheCentralDirectory", "into-directory",
                  "'p/b.txt' in '{path}' is damaged: its local header and data do not end before "
                  "the central directory"},
        FaultCase{"HeaderPastTheCentralDirectory", "past-directory",
                  "'p/b.txt' in '{path}' is damaged: its local header and data do not end before "
                  "the central directory"},
        FaultCase{"BytesAfterTheDeflateStream", "trailing",
                  "'p/a.txt' in '{path}' is damaged: 5 bytes of its compressed data follow the end "
                  "of its deflate stream"},
        // Cut at its declared length with a matching CRC-32, it once passed.
        FaultCase{"StreamLongerThanDeclared", "longer",
                  "'p/a.txt' in '{path}' is damaged: it inflates to more than 600 bytes"},
        FaultCase{"StoredDataLongerThanDeclared", "stored-longer",
                  "'p/b.txt' in '{path}' is damaged: it holds 13 stored bytes for a size of 8"}),
    test::CaseName{});

}  // namespace
}  // namespace vorbix::archive
