#include "crypto/checksum.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "crypto/consume.hpp"
#include "error.hpp"
#include "fsutil.hpp"

namespace vorbix::crypto {

struct Md5::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_md5(), nullptr) != 1) {
    throw Error("MD5 is not available");
  }
}

Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t len) {
  EVP_DigestUpdate(impl_->ctx.get(), data, len);
}

std::string Md5::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), digest, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

std::string calculate_file_checksum(const std::string& path) {
  fs::Fd fd = fs::open_read(path);
  if (!fd) {
    throw Error(fmt::format("Checksum of '{}' failed: {}", path,
                            std::error_code(errno, std::generic_category()).message()));
  }
  Md5 md5;
  consume(fd_reader(fd.get()), [&](std::span<const std::uint8_t> chunk) {
    md5.update(chunk.data(), chunk.size());
  });
  return md5.hex_digest();
}

}  // namespace vorbix::crypto
