#include "cmd/cert.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "cmd/mod.hpp"
#include "crypto/key.hpp"
#include "error.hpp"
#include "fsutil.hpp"

namespace vorbix::cmd::cert {

namespace {

constexpr unsigned kPrivateMode = 0600;

// Creates or replaces `path` readable and writable by its owner only. The
// file is created with that mode, and an existing file with other bits is
// restricted before any byte of the key is written. Something that is not a
// regular file (a link to a device) keeps its own mode.
void write_private_file(const std::string& path, const std::string& pem) {
  fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateMode));
  if (!fd) throw_last_os_error();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw_last_os_error();
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != kPrivateMode &&
      ::fchmod(fd.get(), kPrivateMode) != 0) {
    throw_last_os_error();
  }
  fs::write_all(fd.get(), pem);
  fd.close();
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::string canonical(const std::string& folder) {
  char buf[PATH_MAX];
  if (!::realpath(folder.c_str(), buf)) throw_last_os_error();
  return fs::lossy_utf8(buf);
}

}  // namespace

std::string generate(const Arguments& args) {
  auto [private_key, public_key] = crypto::key::generate_rsa();

  std::string private_pem = crypto::key::private_key_to_pem(private_key.get());
  const std::string private_path = args.get_output_file("private.key");
  try {
    write_private_file(private_path, private_pem);
  } catch (...) {
    OPENSSL_cleanse(private_pem.data(), private_pem.size());
    throw;
  }
  OPENSSL_cleanse(private_pem.data(), private_pem.size());
  print_line(fmt::format("Private key opgeslagen in {}\n", fs::lossy_utf8(private_path)));

  const std::string public_pem = crypto::key::public_key_to_pem(public_key.get());
  const std::string public_path = args.get_output_file("public.key");
  fs::Fd fd = fs::create_file(public_path, 0666);
  fs::write_all(fd.get(), public_pem);
  fd.close();
  print_line(fmt::format("Public key opgeslagen in {}\n", fs::lossy_utf8(public_path)));

  return canonical(args.output_folder);
}

}  // namespace vorbix::cmd::cert
