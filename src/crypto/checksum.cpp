/*
 * Computes MD5 checksums, either incrementally through Md5 or over an open descriptor or path. The
 * file functions all end in checksum_of, which streams the descriptor through consume() into one
 * Md5 and, on the way, watches the stop flag and feeds the progress display. The overloads differ
 * only in which of those two they supply and in whether they open the file themselves.
 */
#include "crypto/checksum.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "crypto/consume.hpp"
#include "crypto/hex.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/regular_file.hpp"

namespace vorbix::crypto {

struct Md5::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

namespace {

// The MD5 implementation, looked up once: a lookup for every file costs more
// than hashing a small one, and its locks make the hashing threads wait for
// each other.
const EVP_MD* md5_algorithm() {
  // C++ initialises a local static once, even when several threads arrive together. A failed
  // lookup is kept too: the pointer stays null and each Md5 constructor throws.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "MD5", nullptr), &EVP_MD_free);
  return md.get();
}

}  // namespace

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  const EVP_MD* md = md5_algorithm();
  if (!md || !impl_->ctx || EVP_DigestInit_ex2(impl_->ctx.get(), md, nullptr) != 1) {
    throw Error("MD5 is not available");
  }
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t len) {
  EVP_DigestUpdate(impl_->ctx.get(), data, len);
}

std::string Md5::hex_digest() {
  // EVP_MAX_MD_SIZE is room for the largest digest OpenSSL has; MD5 sets `len` to 16, which gives
  // 32 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), digest, &len);
  return hex::encode(std::span<const std::uint8_t>(digest, len));
}

namespace {

util::Fd open_at(int dir_fd, const std::string& path) {
  // openat ignores `dir_fd` when `path` is absolute. O_CLOEXEC keeps the descriptor out of
  // programs this process starts.
  util::Fd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw Error(fmt::format("Checksum of '{}' failed: {}", path,
                            std::error_code(errno, std::generic_category()).message()));
  }
  return fd;
}

std::string checksum_of(int fd, const std::atomic<bool>* stop, ui::Reporter* reporter) {
  ui::Task progress;
  if (reporter) {
    struct stat st{};
    // Only a regular file has a size that says how much there is to read; for a pipe, or when
    // fstat fails, the total is given as 0.
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    progress = reporter->task(std::string(ui::steps::kChecksum), "", true, 0,
                              sized ? static_cast<std::uint64_t>(st.st_size) : 0);
  }
  Md5 md5;
  consume(fd_reader(fd), [&](std::span<const std::uint8_t> chunk) {
    // Tested for each chunk after it is read and before it is hashed; the throw passes through
    // consume() and ends the reading. Relaxed order is enough, since the flag announces no other
    // data. An empty file yields no chunk, so there the flag is not looked at.
    if (stop && stop->load(std::memory_order_relaxed)) throw Error("Cancelled");
    md5.update(chunk.data(), chunk.size());
    progress.add(0, chunk.size());
  });
  return md5.hex_digest();
}

std::string checksum_at(int dir_fd, const std::string& path, const std::atomic<bool>* stop,
                        ui::Reporter* reporter) {
  util::Fd fd = open_at(dir_fd, path);
  return checksum_of(fd.get(), stop, reporter);
}

}  // namespace

util::Fd open_for_checksum(const std::string& path) {
  try {
    return util::open_regular(path);
  } catch (const util::NotRegularFile& e) {
    throw Error(fmt::format("Checksum of '{}' failed: {}", path, e.reason()));
  } catch (const std::system_error& e) {
    // A folder opens; it is its read that fails, with this error unchanged.
    if (e.code() == std::errc::is_a_directory) throw;
    throw Error(fmt::format("Checksum of '{}' failed: {}", path, e.code().message()));
  }
}

// Reads on from the descriptor's present position and leaves it open: closing it stays with the
// caller.
std::string calculate_fd_checksum(int fd, ui::Reporter& reporter) {
  return checksum_of(fd, nullptr, &reporter);
}

std::string calculate_fd_checksum(int fd) { return checksum_of(fd, nullptr, nullptr); }

std::string calculate_file_checksum_at(int dir_fd, const std::string& path,
                                       const std::atomic<bool>* stop) {
  return checksum_at(dir_fd, path, stop, nullptr);
}

std::string calculate_file_checksum(const std::string& path, ui::Reporter& reporter) {
  return checksum_at(AT_FDCWD, path, nullptr, &reporter);
}

std::string calculate_file_checksum(const std::string& path) {
  return calculate_file_checksum_at(AT_FDCWD, path, nullptr);
}

std::string calculate_file_checksum(const std::string& path, const std::atomic<bool>& stop) {
  return calculate_file_checksum_at(AT_FDCWD, path, &stop);
}

}  // namespace vorbix::crypto
