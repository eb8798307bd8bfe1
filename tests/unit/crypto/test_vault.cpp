/*
 * Seals files into containers and opens them again, then checks the bytes, the printed counter and
 * the error text of each run. A container is a 32-byte header (plain size in 8 bytes, low byte
 * first, then a 24-byte nonce) followed by chunks of up to 1 MiB, each sealed with 16 extra bytes
 * under a nonce one higher than the last. Small helpers rebuild and open that layout with
 * libsodium alone, so the vault is compared with the format and not just with itself. Runs go
 * through capture(), which turns output and exceptions into an Outcome. Later tests feed the same
 * container through a FIFO, read it at random offsets, and hash it while it is decrypted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "crypto/vault.hpp"
#include "ui/reporter.hpp"
#include "util/fs.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::crypto::vault {
namespace {

using test::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, 24>;

// The literal sizes further down rest on this being 1048576: one full chunk makes a container of
// 32 + 1048576 + 16 = 1048624 bytes.
constexpr std::size_t kMiB = kChunkSize;

// The counter and markers reach stdout and stderr as the commands show them,
// so the captured bytes are the ones a person sees.
ui::StdoutReporter console;

// The standard fixes the output of mt19937_64, so a size and seed give the same bytes on every run
// and platform. Callers derive the seed from the size or use a constant, which keeps a failure
// repeatable.
std::string pseudo_random(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = gen();
    // Each 64-bit draw is cut into bytes, lowest first. The second bound trims the last draw: for
    // size 1001 the 126th draw gives one byte.
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// Rounds up without adding to size first: 0 gives 0, 1 gives 1, kMiB gives 1 and kMiB + 1 gives 2.
// An empty file therefore has a header and no chunk.
std::size_t chunks_of(std::size_t size) { return size / kMiB + (size % kMiB ? 1 : 0); }

// What a call printed on standard output and standard error, and its error.
struct Outcome {
  std::string out;
  std::string err;
  // capture() keeps this non-empty for any std::exception it catches, so an empty string can stand
  // for success.
  std::string error;  // empty when it succeeded
};

// GoogleTest allows one capture of each stream at a time, so calls must not be nested. Whatever
// captures by itself, such as the constructor of Encrypted, has to run outside f.
Outcome capture(const std::function<void()>& f) {
  Outcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (const std::exception& e) {
    o.error = e.what();
    // An exception without a message would otherwise look like success to the tests.
    if (o.error.empty()) o.error = "(empty message)";
  }
  // Both captures are ended after a throw too, so the next call can start its own and the output
  // printed before the failure can be checked.
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// Adds one to the nonce read as a 24-byte big-endian number. A byte that wraps to 0 passes the
// carry to the byte before it: 11 ff becomes 12 00. With all bytes ff the loop runs off the front
// and leaves all zeros.
void increment_be(Nonce& n) {
  for (int i = 23; i >= 0; --i) {
    if (++n[static_cast<std::size_t>(i)] != 0) break;
  }
}

// A container built here straight from the format, with libsodium alone.
std::string build_container(const std::string& plain, const Bytes& key, Nonce nonce,
                            std::uint64_t size_field) {
  std::string out;
  // The size goes in low byte first. It comes from the caller and not from plain.size(), so a test
  // can state a size that the chunks do not bear out.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(size_field >> (8 * i));
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // An empty plain text skips the loop, and the container is the 32-byte header alone.
  for (std::size_t pos = 0; pos < plain.size(); pos += kMiB) {
    const std::size_t len = std::min(kMiB, plain.size() - pos);
    // crypto_secretbox_easy writes the 16-byte authenticator in front of the cipher bytes, so the
    // buffer is that much longer than the plain piece.
    std::string sealed(len + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                          reinterpret_cast<const unsigned char*>(plain.data() + pos), len,
                          nonce.data(), key.data());
    out += sealed;
    // Counted up after sealing: the first chunk uses the very nonce stored in the header, the
    // second that nonce plus one.
    increment_be(nonce);
  }
  return out;
}

// Opens a container here straight from the format; fails the test on a bad chunk.
std::string open_container(const std::string& container, const Bytes& key) {
  EXPECT_GE(container.size(), kHeaderSize);
  std::uint64_t size = 0;
  // The cast to unsigned char comes before the widening. A plain char of 0x80 or more may be
  // negative, and its sign bits would then fill the upper bytes of the size.
  for (std::size_t i = 0; i < 8; ++i) size |= std::uint64_t{static_cast<unsigned char>(container[i])} << (8 * i);
  Nonce nonce;
  // Bytes 8 to 31 of the header hold the nonce of the first chunk.
  std::copy(container.begin() + 8, container.begin() + 32, nonce.begin());
  std::string plain;
  for (std::size_t pos = kHeaderSize; pos < container.size(); pos += kSealedChunkSize) {
    // Every chunk but the last takes the full sealed size. The last takes what is left, which is
    // how a short chunk is recognised without a length field.
    const std::size_t len = std::min(kSealedChunkSize, container.size() - pos);
    std::string chunk(len - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(chunk.data()),
                                   reinterpret_cast<const unsigned char*>(container.data() + pos),
                                   len, nonce.data(), key.data()) != 0) {
      ADD_FAILURE() << "chunk at " << pos << " does not open";
      return {};
    }
    plain += chunk;
    increment_be(nonce);
  }
  // The stated size is compared only after all chunks have opened, since the chunks themselves do
  // not depend on it.
  EXPECT_EQ(plain.size(), size);
  return plain;
}

// The counter encrypt() prints: one line more than there are chunks, against a total of whole MiB
// plus one. The number can pass the total: 2.5 MiB has three chunks and ends with "4 of 3MB". An
// empty file prints "1 of 1MB".
std::string encrypt_progress(std::size_t size) {
  std::string out;
  const std::size_t total = size / kMiB + 1;
  for (std::size_t i = 1; i <= chunks_of(size) + 1; ++i) out += fmt::format("{} of {}MB\r", i, total);
  return out;
}

// The counter decrypt() prints. size is the size the header states, which sets the total, while
// chunks is given apart because a failing run stops early; the line of the failing chunk is
// counted. The line break that ends a successful run is left to the caller, as a failed run prints
// none.
std::string decrypt_progress(std::size_t size, std::size_t chunks) {
  std::string out;
  for (std::size_t i = 1; i <= chunks; ++i) out += fmt::format("\r{} of {}MB  \b\b", i, size / kMiB + 1);
  return out;
}

using test::listing;

// Copies the key into an ordinary vector that tests can compare, shorten or change without
// touching the original.
Bytes span_bytes(const SecretBytes& s) { return Bytes(s.span().begin(), s.span().end()); }

// --- Round trips -------------------------------------------------------------

struct SizeCase {
  const char* name;
  std::size_t size;
};

// Two tests share these sizes: sealing a finished file, and sealing one while it is still being
// written.
class VaultRoundTrip : public testing::TestWithParam<SizeCase> {};

// Checks the container against the format first and only then decrypts it. A mistake that
// encrypt() and decrypt() shared would cancel out in a round trip alone.
TEST_P(VaultRoundTrip, EncryptsToTheLayoutAndDecryptsBack) {
  const std::size_t size = GetParam().size;
  TempDir dir;
  // The seed follows the size, so the cases do not share contents.
  const std::string plain = pseudo_random(size, size + 1);
  test::write_file(dir / "plain", plain);

  // The container's checksum is taken beside the sealing, from buffers that
  // take turns: it must be that of the bytes as they stand in the file.
  SecretBytes key;
  Md5 container_md5;
  Outcome enc = capture([&] { key = encrypt(dir / "plain", dir / "c.bin", console, &container_md5); });
  ASSERT_EQ(enc.error, "");
  EXPECT_EQ(enc.out, encrypt_progress(size));
  EXPECT_EQ(enc.err, "");
  // Stops the test on a wrong length, because libsodium reads 32 bytes from the bare key pointer
  // in open_container().
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(container_md5.hex_digest(), calculate_file_checksum(dir / "c.bin"));

  const std::string container = test::read_file(dir / "c.bin");
  // Each chunk adds 16 bytes: 2.5 MiB gives 32 + 2621440 + 48.
  EXPECT_EQ(container.size(), kHeaderSize + size + 16 * chunks_of(size));
  std::uint64_t size_field = 0;
  for (std::size_t i = 0; i < 8; ++i) size_field |= std::uint64_t{static_cast<unsigned char>(container[i])} << (8 * i);
  EXPECT_EQ(size_field, size);
  EXPECT_EQ(open_container(container, span_bytes(key)), plain);

  Outcome dec = capture([&] { decrypt(key.span(), dir / "c.bin", dir / "out.zip", console); });
  ASSERT_EQ(dec.error, "");
  EXPECT_EQ(dec.out, decrypt_progress(size, chunks_of(size)) + "\n");
  // The star marks that the input ended inside a chunk. A size that is a multiple of 1 MiB, 0
  // included, ends on a chunk edge and prints none.
  EXPECT_EQ(dec.err, size % kMiB == 0 ? "" : "*");
  // Compared as a bool so that a mismatch does not print megabytes of both strings.
  EXPECT_TRUE(test::read_file(dir / "out.zip") == plain);
  // The full listing also shows that no temporary file stays behind in the folder.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"c.bin", "out.zip", "plain"}));
}

// The sizes stand on both sides of the chunk edges, where the number of chunks, the star and the
// counter change. FourChunksAndSeven is 3 MiB and 7 bytes: its fourth chunk holds just those
// seven.
INSTANTIATE_TEST_SUITE_P(
    Sizes, VaultRoundTrip,
    testing::Values(SizeCase{"Empty", 0}, SizeCase{"OneByte", 1}, SizeCase{"Small", 1000},
                    SizeCase{"ChunkMinusOne", kMiB - 1}, SizeCase{"OneChunk", kMiB},
                    SizeCase{"ChunkPlusOne", kMiB + 1}, SizeCase{"TwoChunks", 2 * kMiB},
                    SizeCase{"TwoAndAHalf", 2 * kMiB + kMiB / 2},
                    SizeCase{"FourChunksAndSeven", 3 * kMiB + 7},
                    SizeCase{"SevenChunks", 7 * kMiB}),
    test::CaseName());

// --- Sealing a file while it is written -------------------------------------

// The plain file grows piece by piece (pieces that split chunks anywhere),
// each piece settled as it lands; the container, its checksum and the
// counter are those encrypt() gives for the finished file.
TEST_P(VaultRoundTrip, SealingWhileWrittenGivesWhatEncryptGives) {
  const std::size_t size = GetParam().size;
  TempDir dir;
  const std::string plain = pseudo_random(size, size + 3);
  // One descriptor serves both sides: the test writes the plain bytes through it and hands it to
  // the sealer, so it is open for reading too.
  const int fd = ::open((dir / "plain").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Md5 md5;
  SecretBytes key;
  Outcome enc = capture([&] {
    // The final size is announced before any byte exists; finish() later holds the file to it.
    SealAsWritten sealer(dir / "c.bin", size, &md5);
    EXPECT_TRUE(sealer.unseen());
    sealer.begin(fd);
    for (std::size_t at = 0; at < size;) {
      // The uneven length keeps pieces off the chunk edges. They start at 0, 300000, 600001 and
      // 900004, and the fourth ends at 1200004, across the first edge at 1048576.
      const std::size_t piece = std::min<std::size_t>(size - at, 300000 + at % 7);
      // pwrite leaves the file offset of the shared descriptor alone. A failed ASSERT leaves only
      // this lambda, so the checks after it still run, against an empty key.
      ASSERT_EQ(::pwrite(fd, plain.data() + at, piece, static_cast<off_t>(at)),
                static_cast<ssize_t>(piece));
      at += piece;
      // Takes the end of the written part counted from the start of the file, not the length of
      // the piece, and is called only once those bytes are written.
      sealer.settled(at);
    }
    // For an empty file this follows begin() directly, with no call of settled() between.
    key = sealer.finish(console);
  });
  ::close(fd);
  ASSERT_EQ(enc.error, "");
  // The counter must look the same as that of encrypt(), although much of the input was announced
  // before finish() received the reporter.
  EXPECT_EQ(enc.out, encrypt_progress(size));
  const std::string container = test::read_file(dir / "c.bin");
  EXPECT_EQ(container.size(), kHeaderSize + size + 16 * chunks_of(size));
  EXPECT_EQ(open_container(container, span_bytes(key)), plain);
  EXPECT_EQ(md5.hex_digest(), calculate_file_checksum(dir / "c.bin"));
}

// Called off before finish(), or finding the file shorter than announced,
// it leaves no container; the shortfall is named by its chunk.
TEST(VaultSealAsWritten, CalledOffOrCutShortItLeavesNoContainer) {
  TempDir dir;
  test::write_file(dir / "plain", std::string(2 * kMiB + 5, 'p'));
  const int fd = ::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // The inner block ends the sealer's life before the check below. Its destructor, reached
    // without finish(), has to remove what was begun.
    SealAsWritten sealer(dir / "c.bin", 2 * kMiB + 5, nullptr);
    sealer.begin(fd);
    // Covers the first chunk and one byte of the second, so the sealer is dropped with one whole
    // chunk settled and another begun.
    sealer.settled(kMiB + 1);
  }
  EXPECT_FALSE(test::exists(dir / "c.bin"));
  Outcome o = capture([&] {
    // Announces 3 MiB for a file of 2 MiB and 5 bytes: chunks 1 and 2 are whole, and chunk 3 finds
    // 5 bytes where 1 MiB was promised.
    SealAsWritten sealer(dir / "c.bin", 3 * kMiB, nullptr);
    sealer.begin(fd);
    sealer.settled(2 * kMiB + 5);
    sealer.finish(console);
  });
  ::close(fd);
  EXPECT_EQ(o.error, "Encryption error (chunk 3): the input became shorter while it was read");
  // The total comes from the announced size, 3 + 1. The line of the failing chunk is printed, the
  // closing fourth line is not.
  EXPECT_EQ(o.out, "1 of 4MB\r2 of 4MB\r3 of 4MB\r");
  EXPECT_FALSE(test::exists(dir / "c.bin"));
}

// The expected sizes and lines are written out here instead of taken from encrypt_progress() and
// chunks_of(), so a mistake in those helpers would show.
TEST(VaultEncrypt, EdgeSizesGiveTheDocumentedContainersAndLines) {
  struct Case {
    std::size_t size;
    std::size_t container;
    std::string progress;
  };
  // One plain byte gives 32 + 1 + 16 = 49. In the last row the 48 is three authenticators of 16
  // bytes, one for each chunk of the 2.5 MiB.
  const Case cases[] = {
      {0, 32, "1 of 1MB\r"},
      {1, 49, "1 of 1MB\r2 of 1MB\r"},
      {kMiB, 1048624, "1 of 2MB\r2 of 2MB\r"},
      {2 * kMiB, 32 + 2 * kSealedChunkSize, "1 of 3MB\r2 of 3MB\r3 of 3MB\r"},
      {2 * kMiB + kMiB / 2, 32 + 2 * kMiB + kMiB / 2 + 48, "1 of 3MB\r2 of 3MB\r3 of 3MB\r4 of 3MB\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    test::write_file(dir / "plain", std::string(c.size, 'x'));
    Outcome enc = capture([&] { encrypt(dir / "plain", dir / "c.bin", console); });
    ASSERT_EQ(enc.error, "");
    EXPECT_EQ(enc.out, c.progress);
    EXPECT_EQ(std::filesystem::file_size(dir / "c.bin"), c.container);
  }
}

// Sealing chunks counts up from the stored nonce, so using a key and nonce again would repeat the
// same key stream. Equal inputs must therefore differ in key, nonce and bytes.
TEST(VaultEncrypt, DrawsANewKeyAndNonceEveryTime) {
  TempDir dir;
  test::write_file(dir / "plain", "same contents");
  SecretBytes k1, k2;
  capture([&] {
    k1 = encrypt(dir / "plain", dir / "a.bin", console);
    k2 = encrypt(dir / "plain", dir / "b.bin", console);
  });
  EXPECT_NE(span_bytes(k1), span_bytes(k2));
  const std::string a = test::read_file(dir / "a.bin"), b = test::read_file(dir / "b.bin");
  // The 24 bytes after the size field are the nonce. The size field itself is equal in both, as
  // the inputs are.
  EXPECT_NE(a.substr(8, 24), b.substr(8, 24));
  EXPECT_NE(a, b);
}

TEST(VaultEncrypt, MissingInputFailsWithTheSystemErrorAndCreatesNothing) {
  TempDir dir;
  Outcome o = capture([&] { encrypt(dir / "missing", dir / "c.bin", console); });
  // The message is the bare text of the system error, without the path.
  EXPECT_EQ(o.error, "No such file or directory");
  EXPECT_FALSE(test::exists(dir / "c.bin"));
}

// The input exists, so the error can only come from creating the output.
TEST(VaultEncrypt, OutputInAMissingFolderFailsWithTheSystemError) {
  TempDir dir;
  test::write_file(dir / "plain", "x");
  Outcome o = capture([&] { encrypt(dir / "plain", dir / "nope/c.bin", console); });
  EXPECT_EQ(o.error, "No such file or directory");
}

TEST(VaultEncrypt, TruncatesAnExistingOutput) {
  TempDir dir;
  test::write_file(dir / "plain", "");
  test::write_file(dir / "c.bin", std::string(5000, 'z'));
  capture([&] { encrypt(dir / "plain", dir / "c.bin", console); });
  // An empty input leaves the header alone. Any byte left of the old 5000 would make the file
  // longer than 32.
  EXPECT_EQ(std::filesystem::file_size(dir / "c.bin"), 32u);
}

// --- Nonce arithmetic --------------------------------------------------------

struct NonceCase {
  const char* name;
  Nonce initial;
};

// Fills the nonce and then lays tail over its last bytes: {0x7f, 0xff, 0xff} gives 21 bytes of
// 0x11 followed by those three. An empty tail keeps the fill throughout.
Nonce nonce_ending(std::initializer_list<std::uint8_t> tail, std::uint8_t fill = 0x11) {
  Nonce n;
  n.fill(fill);
  std::copy(tail.begin(), tail.end(), n.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return n;
}

class VaultNonce : public testing::TestWithParam<NonceCase> {};

// The container is built by this file's own counting, so decrypt() opens it only if it counts the
// same way.
TEST_P(VaultNonce, ChunkNoncesCountUpBigEndianWithCarry) {
  TempDir dir;
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Three full chunks and five bytes make four chunks, and so three steps of the nonce.
  const std::string plain = pseudo_random(3 * kMiB + 5, 42);
  test::write_file(dir / "c.bin", build_container(plain, key, GetParam().initial, plain.size()));
  Outcome o = capture([&] { decrypt(key, dir / "c.bin", dir / "out", console); });
  ASSERT_EQ(o.error, "");
  EXPECT_TRUE(test::read_file(dir / "out") == plain);
}

// The steps cross a carry at different depths: 11 ff turns into 12 00, fe ff into ff 00, and 7f ff
// ff into 80 00 00, which passes through two bytes. The last case wraps all 24 bytes to zero.
INSTANTIATE_TEST_SUITE_P(
    Carries, VaultNonce,
    testing::Values(NonceCase{"NoCarry", nonce_ending({0x00})},
                    NonceCase{"LastByteFF", nonce_ending({0xff})},
                    NonceCase{"LastBytesFEFF", nonce_ending({0xfe, 0xff})},
                    NonceCase{"LastTwoBytesFF", nonce_ending({0x7f, 0xff, 0xff})},
                    NonceCase{"AllFFWrapsToZero", nonce_ending({}, 0xff)}),
    test::CaseName());

TEST(VaultNonce, EncryptAdvancesTheLastNonceByteFirst) {
  // Chunk 1 of our container must open with the initial nonce plus one,
  // counted big-endian: that is what build_container and open_container do.
  TempDir dir;
  test::write_file(dir / "plain", pseudo_random(kMiB + 10, 7));
  SecretBytes key;
  capture([&] { key = encrypt(dir / "plain", dir / "c.bin", console); });
  std::string container = test::read_file(dir / "c.bin");
  // Counts from the stored nonce in the test itself, so decrypt() takes no part in the check.
  Nonce n;
  std::copy(container.begin() + 8, container.begin() + 32, n.begin());
  increment_be(n);
  // The second chunk holds the 10 bytes past the first MiB. With its authenticator it is the 26
  // bytes passed below.
  std::string second(10, '\0');
  EXPECT_EQ(crypto_secretbox_open_easy(
                reinterpret_cast<unsigned char*>(second.data()),
                reinterpret_cast<const unsigned char*>(container.data() + 32 + kSealedChunkSize),
                26, n.data(), key.data()),
            0);
}

// --- Damaged containers, wrong keys ------------------------------------------

struct DamageCase {
  const char* name;
  std::size_t plain_size;
  // Changes the container (or leaves it); gets the key and may change it.
  std::function<void(std::string& container, Bytes& key)> damage;
  std::string error;   // empty: succeeds
  std::string err;     // standard error
  // Counts the failing chunk as well, since its line is printed before it is opened. It is 0 when
  // the header cannot be read.
  std::size_t progress_lines;
};

// Chunks are counted from 0 here. Both pieces are taken from the untouched c, because out already
// holds chunk b in the place of a after the first replace. Both chunks must be full, or the
// lengths would not match.
std::string swap_chunks(const std::string& c, std::size_t a, std::size_t b) {
  std::string out = c;
  const std::size_t pa = kHeaderSize + a * kSealedChunkSize, pb = kHeaderSize + b * kSealedChunkSize;
  out.replace(pa, kSealedChunkSize, c.substr(pb, kSealedChunkSize));
  out.replace(pb, kSealedChunkSize, c.substr(pa, kSealedChunkSize));
  return out;
}

const std::size_t k25 = 2 * kMiB + kMiB / 2;  // three chunks, the last a half one

// GoogleTest finds this by argument lookup and prints the case name. Without it a failure would
// show the raw bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class VaultDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(VaultDamage, FailsAsDocumentedAndLeavesNoOutput) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string plain = pseudo_random(c.plain_size, 99);
  test::write_file(dir / "plain", plain);
  SecretBytes secret;
  capture([&] { secret = encrypt(dir / "plain", dir / "c.bin", console); });
  std::string container = test::read_file(dir / "c.bin");
  Bytes key = span_bytes(secret);
  // Works on a copy of the key and on the container in memory; c.bin keeps the intact container.
  c.damage(container, key);
  test::write_file(dir / "d.bin", container);

  Outcome o = capture([&] { decrypt(key, dir / "d.bin", dir / "out.zip", console); });
  EXPECT_EQ(o.error, c.error);
  EXPECT_EQ(o.err, c.err);
  // The total may be taken from plain_size because none of the cases changes the size field. Cases
  // that do have tests of their own.
  EXPECT_EQ(o.out, decrypt_progress(c.plain_size, c.progress_lines) + (c.error.empty() ? "\n" : ""));
  if (c.error.empty()) {
    EXPECT_TRUE(test::exists(dir / "out.zip"));
  } else {
    // Neither the output nor a temporary file may remain, even when earlier chunks had already
    // opened.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"c.bin", "d.bin", "plain"}));
  }
}

const std::string kVerify = "Cipher bytes fail verification.";

// Length checks come before verification: 16 bytes or fewer are refused as too short, while 1000
// bytes of a cut chunk are long enough and fail verification. The star is printed when the input
// ends inside a chunk, before that chunk is opened, so it shows up in failures too. A wrong key on
// a full first chunk prints none, on a short one it does.
INSTANTIATE_TEST_SUITE_P(
    Cases, VaultDamage,
    testing::Values(
        DamageCase{"WrongKey", k25, [](std::string&, Bytes& k) { k[0] ^= 1; },
                   "Decryption error (chunk 1): " + kVerify, "", 1},
        DamageCase{"WrongKeySingleShortChunk", 1000, [](std::string&, Bytes& k) { k[31] ^= 0x80; },
                   "Decryption error (chunk 1): " + kVerify, "*", 1},
        DamageCase{"KeyOf31Bytes", k25, [](std::string&, Bytes& k) { k.pop_back(); },
                   "Decryption error (chunk 1): Key array k should have 32 elements (bytes) in it, "
                   "but it is 31 elements long.",
                   "", 1},
        DamageCase{"KeyOf33Bytes", k25, [](std::string&, Bytes& k) { k.push_back(0); },
                   "Decryption error (chunk 1): Key array k should have 32 elements (bytes) in it, "
                   "but it is 33 elements long.",
                   "", 1},
        DamageCase{"EmptyKey", 1000, [](std::string&, Bytes& k) { k.clear(); },
                   "Decryption error (chunk 1): Key array k should have 32 elements (bytes) in it, "
                   "but it is 0 elements long.",
                   "*", 1},
        DamageCase{"TruncatedAtChunkBoundary", k25,
                   [](std::string& c, Bytes&) { c.resize(kHeaderSize + kSealedChunkSize); },
                   "Decryption error (chunk 2): Cipher array c should have at least 17 elements "
                   "(bytes) in it, but is only 0 elements long.",
                   "*", 2},
        DamageCase{"TruncatedInsideChunk", k25,
                   [](std::string& c, Bytes&) { c.resize(kHeaderSize + kSealedChunkSize + 1000); },
                   "Decryption error (chunk 2): " + kVerify, "*", 2},
        DamageCase{"TruncatedLeaving16Bytes", k25,
                   [](std::string& c, Bytes&) { c.resize(kHeaderSize + kSealedChunkSize + 16); },
                   "Decryption error (chunk 2): Cipher array c should have at least 17 elements "
                   "(bytes) in it, but is only 16 elements long.",
                   "*", 2},
        DamageCase{"TruncatedLastChunk", k25, [](std::string& c, Bytes&) { c.pop_back(); },
                   "Decryption error (chunk 3): " + kVerify, "*", 3},
        DamageCase{"HeaderOnly", k25, [](std::string& c, Bytes&) { c.resize(kHeaderSize); },
                   "Decryption error (chunk 1): Cipher array c should have at least 17 elements "
                   "(bytes) in it, but is only 0 elements long.",
                   "*", 1},
        DamageCase{"ShorterThanHeader", k25, [](std::string& c, Bytes&) { c.resize(31); },
                   "unexpected end of file", "", 0},
        DamageCase{"EmptyFile", k25, [](std::string& c, Bytes&) { c.clear(); },
                   "unexpected end of file", "", 0},
        DamageCase{"SwappedChunks", 3 * kMiB,
                   [](std::string& c, Bytes&) { c = swap_chunks(c, 0, 1); },
                   "Decryption error (chunk 1): " + kVerify, "", 1},
        DamageCase{"SwappedLaterChunks", 3 * kMiB,
                   [](std::string& c, Bytes&) { c = swap_chunks(c, 1, 2); },
                   "Decryption error (chunk 2): " + kVerify, "", 2},
        DamageCase{"FlippedCipherByte", k25, [](std::string& c, Bytes&) { c[kHeaderSize + kSealedChunkSize + 500] ^= 1; },
                   "Decryption error (chunk 2): " + kVerify, "", 2},
        DamageCase{"FlippedAuthenticatorByte", k25, [](std::string& c, Bytes&) { c[kHeaderSize + 3] ^= 1; },
                   "Decryption error (chunk 1): " + kVerify, "", 1},
        DamageCase{"ChangedNonceField", k25, [](std::string& c, Bytes&) { c[31] ^= 1; },
                   "Decryption error (chunk 1): " + kVerify, "", 1},
        // Bytes after a short last chunk join it when it is gathered.
        DamageCase{"AppendedAfterShortLastChunk", k25, [](std::string& c, Bytes&) { c += "extra"; },
                   "Decryption error (chunk 3): " + kVerify, "*", 3},
        // Succeeding cases among the damaged ones.
        DamageCase{"AppendedAfterFullLastChunk", 2 * kMiB,
                   [](std::string& c, Bytes&) { c += std::string(100000, 'x'); }, "", "", 2}),
    test::CaseName());

TEST(VaultDecrypt, LargerSizeFieldAsksForAChunkThatIsNotThere) {
  TempDir dir;
  const std::string plain = pseudo_random(2 * kMiB, 6);
  test::write_file(dir / "plain", plain);
  SecretBytes key;
  capture([&] { key = encrypt(dir / "plain", dir / "c.bin", console); });
  std::string c = test::read_file(dir / "c.bin");
  // Byte 2 of the size counts units of 65536: 2 MiB is 0x200000, and 0x30 in that byte makes it
  // 0x300000.
  c[2] = 0x30;  // 3 MiB
  test::write_file(dir / "c.bin", c);
  Outcome o = capture([&] { decrypt(key.span(), dir / "c.bin", dir / "out", console); });
  EXPECT_EQ(o.error,
            "Decryption error (chunk 3): Cipher array c should have at least 17 elements (bytes) "
            "in it, but is only 0 elements long.");
  EXPECT_EQ(o.out, "\r1 of 4MB  \b\b\r2 of 4MB  \b\b\r3 of 4MB  \b\b");
  // Reading chunk 3 finds the end of the file at once, which counts as ending inside a chunk.
  EXPECT_EQ(o.err, "*");
  EXPECT_FALSE(test::exists(dir / "out"));
}

// decrypt() goes on until the stated size is reached and does not cut the last chunk to it. The
// size field is not covered by an authenticator, so the changed value itself raises no error.
TEST(VaultDecrypt, SmallerSizeFieldYieldsTheWholeChunkThatCrossesIt) {
  TempDir dir;
  const std::string plain = pseudo_random(k25, 5);
  test::write_file(dir / "plain", plain);
  SecretBytes key;
  capture([&] { key = encrypt(dir / "plain", dir / "c.bin", console); });
  std::string c = test::read_file(dir / "c.bin");
  const std::uint64_t size = kMiB + 1;  // crosses into chunk 2
  for (int i = 0; i < 8; ++i) c[static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
  test::write_file(dir / "c.bin", c);
  Outcome o = capture([&] { decrypt(key.span(), dir / "c.bin", dir / "out", console); });
  ASSERT_EQ(o.error, "");
  // The total is (1 MiB + 1) / 1 MiB + 1 = 2. There is no star, as chunk 2 is full and the short
  // chunk 3 is never asked for.
  EXPECT_EQ(o.out, "\r1 of 2MB  \b\b\r2 of 2MB  \b\b\n");
  EXPECT_TRUE(test::read_file(dir / "out") == plain.substr(0, 2 * kMiB));
}

// --- The output file ---------------------------------------------------------

struct Encrypted {
  TempDir dir;
  std::string plain;
  SecretBytes key;
  // The members are set up in order, the folder and the plain bytes before the body uses them. The
  // body captures output, so an Encrypted must be built outside any other capture().
  explicit Encrypted(std::size_t size) : plain(pseudo_random(size, size)) {
    test::write_file(dir / "plain", plain);
    capture([&] { key = encrypt(dir / "plain", dir / "c.bin", console); });
  }
};

TEST(VaultDecryptOutput, ExistingFileSurvivesAFailureByteForByte) {
  Encrypted e(k25);
  // Longer than the 2.5 MiB that decrypting would give, so a truncated or partly overwritten file
  // would show.
  const std::string precious = pseudo_random(3 * kMiB + 3, 1234);
  test::write_file(e.dir / "out.zip", precious);
  ::chmod((e.dir / "out.zip").c_str(), 0640);
  Bytes wrong = span_bytes(e.key);
  wrong[5] ^= 0x10;
  Outcome o = capture([&] { decrypt(wrong, e.dir / "c.bin", e.dir / "out.zip", console); });
  EXPECT_EQ(o.error, "Decryption error (chunk 1): Cipher bytes fail verification.");
  EXPECT_TRUE(test::read_file(e.dir / "out.zip") == precious);
  EXPECT_EQ(listing(e.dir.path()), (std::vector<std::string>{"c.bin", "out.zip", "plain"}));
}

// Two chunks open before the third fails. The old file can survive only if their plain bytes go
// somewhere else until the whole container has opened.
TEST(VaultDecryptOutput, ExistingFileSurvivesAFailureInALaterChunk) {
  Encrypted e(k25);
  std::string c = test::read_file(e.dir / "c.bin");
  // The cut takes 10 bytes off the short third chunk, which stays long enough to reach
  // verification.
  c.resize(c.size() - 10);
  test::write_file(e.dir / "c.bin", c);
  test::write_file(e.dir / "out.zip", "old archive");
  Outcome o = capture([&] { decrypt(e.key.span(), e.dir / "c.bin", e.dir / "out.zip", console); });
  EXPECT_EQ(o.error, "Decryption error (chunk 3): Cipher bytes fail verification.");
  EXPECT_EQ(test::read_file(e.dir / "out.zip"), "old archive");
}

TEST(VaultDecryptOutput, SuccessReplacesAnExistingFileAndKeepsItsMode) {
  Encrypted e(1000);
  // Longer than the 1000 plain bytes, so remains of the old file would be noticed.
  test::write_file(e.dir / "out.zip", std::string(5000, 'o'));
  ::chmod((e.dir / "out.zip").c_str(), 0640);
  Outcome o = capture([&] { decrypt(e.key.span(), e.dir / "c.bin", e.dir / "out.zip", console); });
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(test::read_file(e.dir / "out.zip"), e.plain);
  struct stat st{};
  ASSERT_EQ(::stat((e.dir / "out.zip").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(VaultDecryptOutput, NewFileGetsMode0666LessTheUmask) {
  Encrypted e(10);
  // The umask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  capture([&] { decrypt(e.key.span(), e.dir / "c.bin", e.dir / "new.zip", console); });
  struct stat st{};
  ASSERT_EQ(::stat((e.dir / "new.zip").c_str(), &st), 0);
  // With a umask of 022 this is 0644. A temporary file made with tighter rights must have them
  // widened before it takes the name.
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

TEST(VaultDecryptOutput, EmptyPlainFileGivesAnEmptyOutput) {
  Encrypted e(0);
  test::write_file(e.dir / "out.zip", "old");
  Outcome o = capture([&] { decrypt(e.key.span(), e.dir / "c.bin", e.dir / "out.zip", console); });
  ASSERT_EQ(o.error, "");
  // No chunk means no counter line, just the line break that ends a successful run.
  EXPECT_EQ(o.out, "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(test::read_file(e.dir / "out.zip"), "");
}

TEST(VaultDecryptOutput, MissingInputFailsWithTheSystemErrorAndCreatesNothing) {
  TempDir dir;
  Bytes key(32);
  Outcome o = capture([&] { decrypt(key, dir / "missing.bin", dir / "out.zip", console); });
  EXPECT_EQ(o.error, "No such file or directory");
  EXPECT_EQ(o.out, "");
  // The whole folder must be empty: no output and no temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(VaultDecryptOutput, OutputInAMissingFolderFailsWithTheSystemError) {
  Encrypted e(10);
  Outcome o = capture([&] { decrypt(e.key.span(), e.dir / "c.bin", e.dir / "no/out.zip", console); });
  EXPECT_EQ(o.error, "No such file or directory");
  // Nothing is printed, so the output is refused before the first chunk's line.
  EXPECT_EQ(o.out, "");
}

TEST(VaultDecryptOutput, OutputThatIsAFolderFails) {
  Encrypted e(10);
  test::make_dirs(e.dir / "out.zip");
  Outcome o = capture([&] { decrypt(e.key.span(), e.dir / "c.bin", e.dir / "out.zip", console); });
  EXPECT_EQ(o.error, "Is a directory");
  // The folder is likewise noticed before any chunk is counted, and not at the end when the output
  // is put in place.
  EXPECT_EQ(o.out, "");
}

// --- Gathering a chunk from a slow input ----------------------------------------

// Feeds a FIFO piece by piece, each piece only once the reader has taken the
// one before, so that every read of the reader returns exactly one piece (of
// up to a chunk: the pipe is made that large).
class PieceWriter {
 public:
  // path and pieces are moved into the thread's lambda, so the thread does not depend on the
  // caller's strings.
  PieceWriter(std::string path, std::vector<std::string> pieces)
      : thread_([path = std::move(path), pieces = std::move(pieces)] {
          ::signal(SIGPIPE, SIG_IGN);
          // Opening a FIFO for writing blocks until someone opens it for reading. That is why the
          // writer has a thread of its own and can be created before decrypt() is called.
          int fd = ::open(path.c_str(), O_WRONLY);
          if (fd < 0) return;
          // A Linux pipe holds 64 KiB by default. A larger piece would then reach the reader in
          // several parts and the count of reads would be lost.
          if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kMiB)) < 0) {
            ADD_FAILURE() << "the pipe cannot hold a chunk";
          }
          for (const auto& piece : pieces) {
            // With SIGPIPE ignored, a reader that has gone shows up as a failed write, which ends
            // the feeding instead of the test program.
            if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
            // Until the reader has taken it all, or has gone.
            for (;;) {
              int left = 0;
              // FIONREAD tells how many bytes still wait in the pipe. At 0 the piece has been
              // taken and the next one cannot merge with it.
              if (::ioctl(fd, FIONREAD, &left) != 0 || left == 0) break;
              pollfd p{fd, 0, 0};
              // POLLERR on the writing end means that no reader is left, as after a failed
              // decrypt(). It is reported without being asked for, hence the 0 for events. Without
              // this check, bytes nobody takes would keep the loop waiting.
              if (::poll(&p, 1, 0) > 0 && (p.revents & POLLERR)) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
          ::close(fd);
        }) {}
  // Waits until the pieces are fed or the reader has gone. The reader must have opened the FIFO by
  // then, or the thread would still be waiting in open().
  ~PieceWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

// Gives the header as one piece and the rest in the given number of nearly equal ones. The last
// takes the remainder: 66 sealed bytes in 9 pieces are eight of 7 and one of 10. There must be at
// least one piece and no more than there are bytes, as an empty piece would not be a read.
std::vector<std::string> cut(const std::string& data, std::size_t header, std::size_t pieces) {
  std::vector<std::string> out{data.substr(0, header)};
  const std::size_t rest = data.size() - header;
  std::size_t pos = header;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t len = i + 1 == pieces ? data.size() - pos : rest / pieces;
    out.push_back(data.substr(pos, len));
    pos += len;
  }
  return out;
}

// A chunk is gathered from as many reads as the pipe needs: the number of
// reads is bounded by the chunk's size alone. The end of the input within a
// chunk is marked, however many reads came before it.
TEST(VaultGather, AChunkIsGatheredFromAnyNumberOfReads) {
  struct Case {
    const char* name;
    std::size_t plain;
    std::size_t pieces;  // the sealed chunks, cut into this many reads
    std::string err;
  };
  // 50 plain bytes are 66 sealed ones, cut around ten reads. The full chunk of 1048592 bytes in 17
  // pieces comes in reads of about 61 KiB and shows no star, since it fills up before the input
  // ends.
  for (const Case& c : {Case{"one read", 50, 1, "*"}, Case{"nine reads", 50, 9, "*"},
                        Case{"ten reads", 50, 10, "*"}, Case{"eleven reads", 50, 11, "*"},
                        Case{"a pipe's reads of a short chunk", 300000, 40, "*"},
                        Case{"a full chunk in pipe-sized reads", kMiB, 17, ""},
                        Case{"chunks in small reads", k25, 64, "*"}}) {
    SCOPED_TRACE(c.name);
    Encrypted e(c.plain);
    const std::string container = test::read_file(e.dir / "c.bin");
    ASSERT_EQ(::mkfifo((e.dir / "fifo").c_str(), 0600), 0);
    Outcome o;
    {
      // The writer lives in a block of its own, so its thread has been joined before the results
      // are checked.
      PieceWriter writer(e.dir / "fifo", cut(container, kHeaderSize, c.pieces));
      o = capture([&] { decrypt(e.key.span(), e.dir / "fifo", e.dir / "out", console); });
    }
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(test::read_file(e.dir / "out") == e.plain);
  }
}

// --- The same container from a file and from a pipe --------------------------
//
// From a regular file the chunks are opened side by side, from a named pipe
// one after the other. Both must print, write and fail alike, chunk by chunk.

// The container as a FIFO feeds it: the header, then every sealed chunk in at
// most two pieces, so that one chunk is gathered in two reads.
std::vector<std::string> chunk_pieces(const std::string& container) {
  std::vector<std::string> pieces{container.substr(0, kHeaderSize)};
  for (std::size_t pos = kHeaderSize; pos < container.size(); pos += kSealedChunkSize) {
    const std::string chunk = container.substr(pos, kSealedChunkSize);
    // A full sealed chunk is 16 bytes larger than the pipe PieceWriter sets up. It goes in as
    // 1048576 bytes and then 16, so each write fits whole.
    pieces.push_back(chunk.substr(0, kMiB));
    if (chunk.size() > kMiB) pieces.push_back(chunk.substr(kMiB));
  }
  return pieces;
}

// The offset of a sealed chunk, counted from 1 as in the error messages: chunk 1 starts at 32,
// chunk 5 at 4194400. It is also where the chunk before it ends, which the cutting cases use.
std::size_t chunk_at(std::size_t chunk) { return kHeaderSize + (chunk - 1) * kSealedChunkSize; }

// Changes one byte in the middle of each of the sealed chunks (counted from 1).
std::function<void(std::string&)> corrupt(std::vector<std::size_t> chunks) {
  // Holds its own copy of the list, since the function runs long after corrupt() has returned. The
  // chunks named must be longer than half a MiB; the short ninth one is.
  return [chunks](std::string& c) {
    for (std::size_t chunk : chunks) c[chunk_at(chunk) + kMiB / 2] ^= 0x20;
  };
}

std::function<void(std::string&)> cut_at(std::size_t size) {
  return [size](std::string& c) { c.resize(size); };
}

std::function<void(std::string&)> append(std::string bytes) {
  return [bytes](std::string& c) { c += bytes; };
}

struct PathCase {
  const char* name;
  std::size_t plain_size;   // bytes sealed into the container
  std::uint64_t size_field;  // the plain size the header states
  std::function<void(std::string&)> change;  // of the container; may be empty
  std::string error;         // empty: succeeds
  std::string err;           // standard error
  std::size_t progress_lines;
  std::size_t output_size;  // of the plain bytes, in the output when it succeeds
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class VaultPaths : public testing::TestWithParam<PathCase> {};

// The file's outcome is held against the table, and the pipe's against the file's, so a difference
// between the two ways shows up as one.
TEST_P(VaultPaths, FileAndPipeGiveTheSameOutputAndProgress) {
  const auto& c = GetParam();
  TempDir dir;
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const std::string plain = pseudo_random(c.plain_size, c.plain_size + 3);
  // The last nonce byte carries within the first chunks.
  std::string container = build_container(plain, key, nonce_ending({0xfd}), c.size_field);
  // Calling an empty std::function throws, so cases without a change are passed over.
  if (c.change) c.change(container);
  test::write_file(dir / "c.bin", container);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Both outputs exist beforehand: a success must replace the text and a failure must leave it as
  // it was.
  const std::string precious = "the archive from before";
  test::write_file(dir / "file.zip", precious);
  test::write_file(dir / "pipe.zip", precious);

  const Outcome from_file = capture([&] { decrypt(key, dir / "c.bin", dir / "file.zip", console); });
  Outcome from_pipe;
  {
    // Started before decrypt(), which would otherwise wait forever for someone to open the other
    // end of the FIFO.
    PieceWriter writer(dir / "fifo", chunk_pieces(container));
    from_pipe = capture([&] { decrypt(key, dir / "fifo", dir / "pipe.zip", console); });
  }

  EXPECT_EQ(from_file.error, c.error);
  EXPECT_EQ(from_file.err, c.err);
  EXPECT_EQ(from_file.out,
            decrypt_progress(c.size_field, c.progress_lines) + (c.error.empty() ? "\n" : ""));
  // On success the output can be shorter than the sealed plain bytes, or pass the stated size up
  // to the end of a chunk.
  const std::string expected = c.error.empty() ? plain.substr(0, c.output_size) : precious;
  EXPECT_TRUE(test::read_file(dir / "file.zip") == expected);

  EXPECT_EQ(from_pipe.error, from_file.error);
  EXPECT_EQ(from_pipe.err, from_file.err);
  EXPECT_EQ(from_pipe.out, from_file.out);
  EXPECT_TRUE(test::read_file(dir / "pipe.zip") == expected);
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{"c.bin", "fifo", "file.zip", "pipe.zip"}));
}

const std::size_t k9 = 9 * kMiB;        // nine full chunks
// The ninth chunk has 1048571 plain and 1048587 sealed bytes, five fewer than a full one.
const std::size_t k9short = k9 - 5;     // the ninth chunk short
// The error for a chunk asked for at or past the end of the container.
std::string no_bytes(std::size_t chunk) {
  return fmt::format(
      "Decryption error (chunk {}): Cipher array c should have at least 17 elements (bytes) in "
      "it, but is only 0 elements long.",
      chunk);
}
std::string forged(std::size_t chunk) {
  return fmt::format("Decryption error (chunk {}): Cipher bytes fail verification.", chunk);
}

// With the ninth chunk five bytes short, appending "xy" leaves it short, so the star stays, while
// "extra" fills it exactly and the star goes; both break its verification. A size field one beyond
// the short chunk prints two stars, one for chunk 9 and one for the empty chunk 10. When chunks 4
// and 5 are both corrupt the error names 4, although chunks of a file are opened side by side.
INSTANTIATE_TEST_SUITE_P(
    Cases, VaultPaths,
    testing::Values(
        PathCase{"NoChunks", 0, 0, {}, "", "", 0, 0},
        PathCase{"OneShortChunk", 1000, 1000, {}, "", "*", 1, 1000},
        PathCase{"OneFullChunk", kMiB, kMiB, {}, "", "", 1, kMiB},
        PathCase{"SeveralChunks", 3 * kMiB + 7, 3 * kMiB + 7, {}, "", "*", 4, 3 * kMiB + 7},
        PathCase{"ManyChunks", k9short, k9short, {}, "", "*", 9, k9short},
        PathCase{"ManyFullChunks", k9, k9, {}, "", "", 9, k9},
        PathCase{"SizeFieldZero", k9, 0, {}, "", "", 0, 0},
        PathCase{"SizeFieldInsideAChunk", k9, 4 * kMiB + 1, {}, "", "", 5, 5 * kMiB},
        PathCase{"SizeFieldAtAChunkEdge", k9, 4 * kMiB, {}, "", "", 4, 4 * kMiB},
        PathCase{"ChunksAfterTheSizeFieldAreNotOpened", k9, 4 * kMiB, corrupt({5, 9}), "", "", 4,
                 4 * kMiB},
        PathCase{"TrailingBytesAfterTheLastChunk", k9, k9, append(std::string(100000, 'x')), "",
                 "", 9, k9},
        PathCase{"SizeFieldOneMoreThanFullChunks", k9, k9 + 1, {}, no_bytes(10), "*", 10, 0},
        PathCase{"SizeFieldBeyondAShortLastChunk", k9short, k9short + 1, {}, no_bytes(10), "**",
                 10, 0},
        PathCase{"CorruptFirstChunk", k9, k9, corrupt({1}), forged(1), "", 1, 0},
        PathCase{"CorruptMiddleChunk", k9short, k9short, corrupt({5}), forged(5), "", 5, 0},
        PathCase{"TwoCorruptChunksNameTheFirst", k9short, k9short, corrupt({4, 5}), forged(4), "",
                 4, 0},
        PathCase{"CorruptShortLastChunk", k9short, k9short, corrupt({9}), forged(9), "*", 9, 0},
        PathCase{"CutInsideAMiddleChunk", k9short, k9short, cut_at(chunk_at(5) + 1000), forged(5),
                 "*", 5, 0},
        PathCase{"CutAtAChunkEdge", k9short, k9short, cut_at(chunk_at(6)), no_bytes(6), "*", 6, 0},
        PathCase{"CutLeaving16Bytes", k9short, k9short, cut_at(chunk_at(6) + 16),
                 "Decryption error (chunk 6): Cipher array c should have at least 17 elements "
                 "(bytes) in it, but is only 16 elements long.",
                 "*", 6, 0},
        PathCase{"BytesAfterAShortLastChunkJoinIt", k9short, k9short, append("xy"), forged(9),
                 "*", 9, 0},
        PathCase{"BytesThatFillAShortLastChunkJoinIt", k9short, k9short, append("extra"),
                 forged(9), "", 9, 0}),
    test::CaseName());

// ---------------------------------------------------------------------------
// Reading a container back in memory

// A container of `size` pseudo-random plain bytes in `dir`/c.bin; returns
// the plain bytes and the key.
std::pair<std::string, SecretBytes> sealed_in(const TempDir& dir, std::size_t size) {
  std::string plain = pseudo_random(size, size + 7);
  test::write_file(dir / "plain", plain);
  // A reporter that discards its output, so callers need no capture() and may compare output of
  // their own.
  ui::NullReporter quiet;
  SecretBytes key = encrypt(dir / "plain", dir / "c.bin", quiet);
  return {std::move(plain), std::move(key)};
}

TEST(VaultPlainReader, ContainerSizeIsTheFilesLength) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB}) {
    SCOPED_TRACE(size);
    TempDir dir;
    sealed_in(dir, size);
    // container_size() works the length out from the plain size alone, while read_plain_size()
    // goes the other way, from the header of the file.
    EXPECT_EQ(container_size(size), std::filesystem::file_size(dir / "c.bin"));
    EXPECT_EQ(read_plain_size(dir / "c.bin"), size);
  }
}

// Reads at any offset give the plain bytes, across chunk borders and up to
// the end; a read past the end is short.
TEST(VaultPlainReader, ReadsAtAnyOffsetGiveThePlainBytes) {
  TempDir dir;
  const auto [plain, key] = sealed_in(dir, 2 * kMiB + kMiB / 2);
  PlainReader reader(key.span(), dir / "c.bin");
  ASSERT_EQ(reader.plain_size(), plain.size());
  struct Read {
    std::uint64_t offset;
    std::size_t length;
  };
  // Out of order on purpose: the reader goes back to chunks it let go.
  for (const Read r : std::vector<Read>{{plain.size() - 22, 22}, {0, 100}, {kMiB - 10, 20},
                                        {2 * kMiB - 1, kMiB}, {5, 2 * kMiB + 1000},
                                        {plain.size() - 5, 100}, {plain.size(), 10},
                                        {kMiB, kMiB}}) {
    SCOPED_TRACE(r.offset);
    std::vector<std::uint8_t> buf(r.length);
    const std::size_t n = reader.read_at(r.offset, buf);
    // Past the end nothing is due, and the test comes first because the subtraction would wrap. A
    // read of 100 bytes that starts 5 before the end is due 5.
    const std::size_t want = r.offset >= plain.size()
                                 ? 0
                                 : std::min<std::size_t>(r.length, plain.size() - r.offset);
    ASSERT_EQ(n, want);
    // The offset is limited to the size because substr() throws when it starts beyond the end.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
              plain.substr(static_cast<std::size_t>(std::min<std::uint64_t>(r.offset, plain.size())), want));
  }
}

// stream() reads the file once: every chunk handed over once, in order, and
// every byte of the file hashed in order, bytes past the last chunk
// included; chunks read_at() opened first are not read again.
TEST(VaultPlainReader, StreamHandsEveryChunkInOrderAndHashesTheFile) {
  for (const std::size_t size : {std::size_t{0}, kMiB, 3 * kMiB + 5}) {
    for (const bool trailing : {false, true}) {
      // Bytes after a short last chunk join it (and it no longer opens).
      if (trailing && size % kMiB != 0) continue;
      SCOPED_TRACE(testing::Message() << size << (trailing ? " with bytes after it" : ""));
      TempDir dir;
      const auto [plain, key] = sealed_in(dir, size);
      // The four bytes follow a full last chunk or the bare header, so they belong to no chunk.
      // They must be hashed but not handed out.
      if (trailing) test::write_file(dir / "c.bin", test::read_file(dir / "c.bin") + "tail");
      PlainReader reader(key.span(), dir / "c.bin");
      // The last bytes first, as the ZIP reader takes its end records.
      std::vector<std::uint8_t> end(std::min<std::size_t>(size, 10));
      // For 3 MiB + 5 the last 10 bytes start in chunk 3 and end in chunk 4, so two chunks are
      // already open when stream() begins. For an empty file this is a read of nothing.
      ASSERT_EQ(reader.read_at(size - end.size(), end), end.size());
      std::string seen;
      // stream() reports the number of bytes it hashed through this reference, which keeps its
      // value when stream() throws.
      std::uint64_t hashed = 0;
      Md5 md5;
      reader.stream(
          [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
            // Each piece must start where the last one ended, which rules out gaps, repeats and a
            // changed order.
            ASSERT_EQ(offset, seen.size());
            seen.append(bytes.begin(), bytes.end());
          },
          [&](std::span<const std::uint8_t> b) { md5.update(b.data(), b.size()); }, hashed);
      EXPECT_TRUE(seen == plain);
      // The count covers the header, the authenticators and the tail, not just the plain bytes.
      EXPECT_EQ(hashed, std::filesystem::file_size(dir / "c.bin"));
      EXPECT_EQ(md5.hex_digest(), calculate_file_checksum(dir / "c.bin"));
    }
  }
}

// A damaged chunk, a wrong key and a cut container: the chunk is named, the
// first in order when several fail, and the chunks before it still read.
TEST(VaultPlainReader, ChunksThatDoNotOpenAreNamed) {
  const std::string fails = "Cipher bytes fail verification.";
  struct Case {
    const char* name;
    std::function<void(const TempDir&, SecretBytes&)> damage;
    std::string error;          // of stream
    // Where the first failing chunk starts in the plain bytes: reads below it work, a read at it
    // gives the error.
    std::uint64_t readable_to;  // plain bytes read_at still gives
  };
  const std::vector<Case> cases = {
      {"FlippedByteInChunk2",
       [](const TempDir& d, SecretBytes&) {
         std::string c = test::read_file(d / "c.bin");
         c[kHeaderSize + kSealedChunkSize + 500] ^= 1;
         test::write_file(d / "c.bin", c);
       },
       "Decryption error (chunk 2): " + fails, kMiB},
      {"FlippedBytesInChunks3And2",
       [](const TempDir& d, SecretBytes&) {
         std::string c = test::read_file(d / "c.bin");
         // Chunk 3 is damaged as well, yet the error must name chunk 2. Byte 9 of a sealed chunk
         // lies in its authenticator, while the case above changes a cipher byte.
         c[kHeaderSize + 2 * kSealedChunkSize + 9] ^= 1;
         c[kHeaderSize + kSealedChunkSize + 9] ^= 1;
         test::write_file(d / "c.bin", c);
       },
       "Decryption error (chunk 2): " + fails, kMiB},
      {"WrongKey", [](const TempDir&, SecretBytes& k) { k.data()[0] ^= 1; },
       "Decryption error (chunk 1): " + fails, 0},
      {"CutInTheLastChunk",
       [](const TempDir& d, SecretBytes&) {
         // The last chunk has 1000 + 16 bytes. Less 100 it is 916, enough to be tried and fail
         // verification.
         std::filesystem::resize_file(d / "c.bin", std::filesystem::file_size(d / "c.bin") - 100);
       },
       "Decryption error (chunk 3): " + fails, 2 * kMiB},
      {"CutBeforeTheLastChunk",
       [](const TempDir& d, SecretBytes&) {
         // Leaves 10 bytes of chunk 3, under the least length of 17, so the length is named
         // instead.
         std::filesystem::resize_file(d / "c.bin", kHeaderSize + 2 * kSealedChunkSize + 10);
       },
       "Decryption error (chunk 3): Cipher array c should have at least 17 elements (bytes) in it, "
       "but is only 10 elements long.",
       2 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto [plain, key] = sealed_in(dir, 2 * kMiB + 1000);
    c.damage(dir, key);
    PlainReader reader(key.span(), dir / "c.bin");
    // The chunks before the failing one are handed out in order; the whole
    // file is still hashed.
    std::uint64_t handed = 0, hashed = 0;
    Md5 md5;
    EXPECT_EQ(test::error_of([&] {
                reader.stream(
                    [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                      EXPECT_EQ(offset, handed);
                      handed += bytes.size();
                    },
                    [&](std::span<const std::uint8_t> b) { md5.update(b.data(), b.size()); }, hashed);
              }),
              c.error);
    EXPECT_EQ(handed, c.readable_to);
    // A failing chunk stops the handing out but not the hashing, so the checksum of a damaged file
    // can still be compared.
    EXPECT_EQ(hashed, std::filesystem::file_size(dir / "c.bin"));
    EXPECT_EQ(md5.hex_digest(), calculate_file_checksum(dir / "c.bin"));
    if (c.readable_to > 0) {
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(c.readable_to));
      // The same reader goes on serving the chunks before the damage after stream() has thrown.
      ASSERT_EQ(reader.read_at(0, buf), buf.size());
      EXPECT_EQ(std::string(buf.begin(), buf.end()), plain.substr(0, buf.size()));
    }
    std::vector<std::uint8_t> one(1);
    // One byte is enough: the whole chunk must verify before any of it is given, so the first byte
    // past the readable part raises the error stream() gave.
    EXPECT_EQ(test::error_of([&] { reader.read_at(c.readable_to, one); }), c.error);
  }
}

TEST(VaultPlainReader, AContainerShorterThanItsHeaderIsRefused) {
  TempDir dir;
  // One byte short of the 32-byte header.
  test::write_file(dir / "c.bin", std::string(31, '\0'));
  const SecretBytes key(32);
  EXPECT_EQ(test::error_of([&] { PlainReader reader(key.span(), dir / "c.bin"); }),
            "unexpected end of file");
  EXPECT_EQ(test::error_of([&] { read_plain_size(dir / "missing.bin"); }),
            "No such file or directory");
}

}  // namespace
}  // namespace vorbix::crypto::vault

namespace vorbix::crypto::vault {
namespace {

// decrypt_checked: every byte of the file hashed in the one read (bytes past
// the last chunk, and all of them after a chunk that fails, included),
// settle() called once before the output appears or an error is thrown, and
// its error first.
struct CheckedCase {
  const char* name;
  std::size_t size;
  std::size_t appended;      // bytes after the container
  // Together with settle_throws this covers both sources of failure, alone and at once.
  bool damaged;              // a byte of the first chunk changed
  bool settle_throws;
  const char* error;         // nullptr: the archive is put in place
};

class DecryptChecked : public testing::TestWithParam<CheckedCase> {};

// Collects what the hashing callback receives and looks at the folder from inside settle(), the
// one moment at which everything is read and nothing is in place.
TEST_P(DecryptChecked, HashesTheWholeFileAndSettlesFirst) {
  const CheckedCase& c = GetParam();
  TempDir dir;
  const auto [plain, key] = sealed_in(dir, c.size);
  {
    // Opened for reading and writing together, which keeps the contents; opening for writing alone
    // would empty the file.
    std::fstream f(dir / "c.bin", std::ios::in | std::ios::out | std::ios::binary);
    if (c.damaged) {
      // 20 bytes into the sealed chunk is past the 16-byte authenticator, so a cipher byte is
      // changed.
      f.seekg(kHeaderSize + 20);
      const int b = f.get();
      // Goes back over the byte just read. A file stream also needs a seek between reading and
      // writing.
      f.seekp(kHeaderSize + 20);
      f.put(static_cast<char>(b ^ 1));
    }
    f.seekp(0, std::ios::end);
    f << std::string(c.appended, 'z');
  }
  // Read after the block above has closed the stream and so written out its buffer.
  const std::string file = test::read_file(dir / "c.bin");
  std::string fed;
  int settled = 0;
  const util::Fd in = util::open_read(dir / "c.bin");
  ui::BufferReporter report;
  std::string error;
  try {
    decrypt_checked(key.span(), in.get(), dir / "out.zip", report,
                    [&](std::span<const std::uint8_t> b) { fed.append(b.begin(), b.end()); },
                    [&] {
                      ++settled;
                      // Nothing is in place before it is settled.
                      EXPECT_FALSE(test::exists(dir / "out.zip"));
                      // When settle() runs the whole file has been hashed, also if a chunk failed
                      // early, so the caller can compare a complete checksum there.
                      EXPECT_EQ(fed.size(), file.size());
                      if (c.settle_throws) throw Error("checksum differs");
                    });
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Exactly one call, whether the chunks opened or not.
  EXPECT_EQ(settled, 1);
  EXPECT_TRUE(fed == file);
  if (c.error) {
    EXPECT_EQ(error, c.error);
    // Holds for both kinds of failure: a chunk that does not open and a settle() that throws.
    EXPECT_FALSE(test::exists(dir / "out.zip"));
  } else {
    EXPECT_EQ(error, "");
    EXPECT_TRUE(test::read_file(dir / "out.zip") == plain);
  }
}

// The 77 extra bytes follow a full chunk, so they are hashed without spoiling it. In
// SettleRefusesFirst both failures occur, and the error of settle() is the one that comes out: a
// file with a differing checksum is reported as that and not as a chunk that fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecryptChecked,
    testing::Values(
        CheckedCase{"Empty", 0, 0, false, false, nullptr},
        CheckedCase{"SeveralChunks", 3 * kMiB + 5, 0, false, false, nullptr},
        CheckedCase{"BytesPastTheLastChunk", kMiB, 77, false, false, nullptr},
        CheckedCase{"SettleRefuses", 2 * kMiB, 0, false, true, "checksum differs"},
        CheckedCase{"ChunkDoesNotOpen", 3 * kMiB, 0, true, false,
                    "Decryption error (chunk 1): Cipher bytes fail verification."},
        CheckedCase{"SettleRefusesFirst", 3 * kMiB, 0, true, true, "checksum differs"}),
    vorbix::test::CaseName());

}  // namespace
}  // namespace vorbix::crypto::vault
