#include "deposit/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "crypto/key.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::deposit {

namespace {

constexpr unsigned kPrivateMode = 0600;

// Removes an earlier public key so that it can never stand beside a new
// private key: whatever the new one will replace. The user's own device or
// pipe (or a link to one) is written in place and stays.
void remove_old_public_key(const std::optional<fs::AtomicFile>& file, const std::string& path) {
  if (file) {
    if (file->direct()) return;
    if (::unlink(file->target().c_str()) != 0 && errno != ENOENT) throw_last_os_error();
    return;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_last_os_error();
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) throw_last_os_error();
  return fs::lossy_utf8(buf);
}

}  // namespace

std::string write_key_pair(const std::string& folder, ui::Reporter& report) {
  // The pair is made only once both names can take a file of the user's
  // own: another user's entry there that cannot be replaced fails first.
  const std::string private_path = fs::join(folder, "private.key");
  const std::string public_path = fs::join(folder, "public.key");
  fs::check_output(private_path, fs::ExistingMode::kPrivate);
  fs::check_output(public_path);

  auto [private_key, public_key] = crypto::key::generate_rsa();

  // Both keys are written beside their targets first. The old public key is
  // then removed, the private key put in place and the public key last, so
  // that a run stopped at any point leaves the old pair, the old private key
  // alone, the new private key alone or the new pair: never a private key
  // beside a public key of another pair. The private key's file has mode
  // 0600 from its creation, whatever an earlier file had, and is never a
  // link's target, a pipe or a device.
  fs::AtomicFile private_file(private_path, kPrivateMode, fs::ExistingMode::kPrivate);
  {
    std::string private_pem = crypto::key::private_key_to_pem(private_key.get());
    try {
      private_file.write(private_pem);
    } catch (...) {
      OPENSSL_cleanse(private_pem.data(), private_pem.size());
      throw;
    }
    OPENSSL_cleanse(private_pem.data(), private_pem.size());
  }

  std::exception_ptr public_error;
  std::optional<fs::AtomicFile> public_file;
  try {
    public_file.emplace(public_path);
    public_file->write(crypto::key::public_key_to_pem(public_key.get()));
  } catch (...) {
    public_error = std::current_exception();
  }
  remove_old_public_key(public_file, public_path);

  private_file.commit();
  report.step(fmt::format("Private key opgeslagen in {}", fs::lossy_utf8(private_path)));

  // A public key that could not be written is reported after the private
  // key is in place, as writing them one after the other would.
  if (public_error) std::rethrow_exception(public_error);
  public_file->commit();
  report.step(fmt::format("Public key opgeslagen in {}", fs::lossy_utf8(public_path)));

  return canonical(folder);
}

}  // namespace vorbix::deposit
