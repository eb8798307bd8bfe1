#include "crypto/vault.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "atomic_file.hpp"
#include "error.hpp"
#include "fsutil.hpp"

namespace vorbix::crypto::vault {

namespace {

static_assert(crypto_secretbox_MACBYTES == kSealedChunkSize - kChunkSize);
static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_NONCEBYTES == 24);

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacSize = crypto_secretbox_MACBYTES;
// Reads allowed for gathering one sealed chunk.
constexpr int kMaxReads = 10;

using Nonce = std::array<std::uint8_t, kNonceSize>;

void ensure_sodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw Error("libsodium kon niet worden gestart");
}

// Adds one to the nonce read as a 192-bit big-endian number (byte 23 is the
// least significant), wrapping at 2^192. sodium_increment counts the other way.
void increment(Nonce& nonce) noexcept {
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) break;
  }
}

void progress(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Why a gathered chunk cannot be opened before its authenticator is checked,
// in the secret box layer's order of checks.
std::optional<std::string> open_precondition(std::size_t cipher_len, std::size_t key_len) {
  if (cipher_len <= kMacSize) {
    return fmt::format(
        "Cipher array c should have at least {} elements (bytes) in it, but is only {} elements "
        "long.",
        kMacSize + 1, cipher_len);
  }
  if (key_len != kKeySize) {
    return fmt::format(
        "Key array k should have {} elements (bytes) in it, but it is {} elements long.", kKeySize,
        key_len);
  }
  return std::nullopt;
}

// Zeroes a buffer that held plain data when it goes.
struct WipedBuffer {
  explicit WipedBuffer(std::size_t size) : bytes(size, 0) {}
  ~WipedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
  std::vector<std::uint8_t> bytes;
};

}  // namespace

SecretBytes encrypt(const std::string& input, const std::string& output) {
  ensure_sodium();
  SecretBytes key(kKeySize);
  randombytes_buf(key.data(), key.size());
  Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());

  fs::Fd in = fs::open_read(input);
  if (!in) throw_last_os_error();
  fs::Fd out = fs::create_file(output, 0666);

  struct stat st{};
  if (::fstat(in.get(), &st) != 0) throw_last_os_error();
  const auto plain_size = static_cast<std::uint64_t>(st.st_size);

  std::array<std::uint8_t, kHeaderSize> header{};
  for (std::size_t i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(plain_size >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), header.begin() + 8);
  fs::write_all(out.get(), header);

  // One buffer: the plain chunk is read behind the authenticator's place and
  // sealed in place, giving the authenticator-first layout.
  WipedBuffer buf(kSealedChunkSize);
  const std::span<std::uint8_t> plain(buf.bytes.data() + kMacSize, kChunkSize);
  const std::uint64_t total = plain_size / kChunkSize + 1;
  for (std::uint64_t counter = 1;; ++counter) {
    progress(fmt::format("{} of {}MB\r", counter, total));
    const std::size_t n = fs::read_full(in.get(), plain);
    if (n == 0) break;
    if (crypto_secretbox_easy(buf.bytes.data(), plain.data(), n, nonce.data(), key.data()) != 0) {
      throw Error(fmt::format("Encryption error (chunk {}): sealing failed", counter));
    }
    fs::write_all(out.get(), std::span<const std::uint8_t>(buf.bytes.data(), n + kMacSize));
    increment(nonce);
  }
  out.close();
  return key;
}

void decrypt(std::span<const std::uint8_t> key, const std::string& input,
             const std::string& output) {
  ensure_sodium();
  fs::Fd in = fs::open_read(input);
  if (!in) throw_last_os_error();
  // Written beside the output and put in its place only once every chunk has
  // been verified and written; on failure the output path is left untouched.
  fs::AtomicFile out(output);

  std::array<std::uint8_t, kHeaderSize> header{};
  if (fs::read_full(in.get(), header) != header.size()) throw Error("unexpected end of file");
  std::uint64_t plain_size = 0;
  for (std::size_t i = 0; i < 8; ++i) plain_size |= std::uint64_t{header[i]} << (8 * i);
  Nonce nonce;
  std::copy(header.begin() + 8, header.end(), nonce.begin());

  const std::uint64_t total = plain_size / kChunkSize + 1;
  WipedBuffer buf(kSealedChunkSize);
  const std::span<std::uint8_t> sealed(buf.bytes);
  std::uint64_t written = 0;
  for (std::uint64_t counter = 1; written < plain_size; ++counter) {
    progress(fmt::format("\r{} of {}MB  \b\b", counter, total));

    // Gather one sealed chunk: a full buffer, or what came before the end of
    // the input, within ten reads.
    std::size_t filled = 0;
    for (int reads = 0; filled < sealed.size(); ++reads) {
      if (reads == kMaxReads) {
        std::uint8_t ahead;
        if (fs::read_some(in.get(), std::span(&ahead, 1)) == 0) break;
        throw Error("Decryption error: too many retries");
      }
      const std::size_t n = fs::read_some(in.get(), sealed.subspan(filled));
      if (n == 0) {
        std::fputc('*', stderr);
        std::fflush(stderr);
        break;
      }
      filled += n;
    }

    if (auto reason = open_precondition(filled, key.size())) {
      throw Error(fmt::format("Decryption error (chunk {}): {}", counter, *reason));
    }
    // Opened in place: the plain bytes land at the start of the buffer.
    if (crypto_secretbox_open_easy(sealed.data(), sealed.data(), filled, nonce.data(),
                                   key.data()) != 0) {
      throw Error(
          fmt::format("Decryption error (chunk {}): Cipher bytes fail verification.", counter));
    }
    const std::size_t plain_len = filled - kMacSize;
    out.write(sealed.first(plain_len));
    written += plain_len;
    increment(nonce);
  }
  progress("\n");
  out.commit();
}

}  // namespace vorbix::crypto::vault
