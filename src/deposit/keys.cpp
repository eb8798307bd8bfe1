#include "deposit/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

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
void remove_old_public_key(const std::optional<util::AtomicFile>& file, const std::string& path) {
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
  return util::lossy_utf8(buf);
}

bool taken(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string kept_name(const std::string& path, unsigned n) { return fmt::format("{}.~{}~", path, n); }

// An earlier key file to keep: a regular file of the user's own, held open
// (without following a link) so that what is kept is the file looked at.
// Another user's entry, a link, a pipe or a device is no key of the user's:
// it is replaced as it always was.
class EarlierKey {
 public:
  explicit EarlierKey(const std::string& path) {
    util::Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    fd_ = std::move(fd);
    mode_ = st.st_mode & 07777;
  }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // A kept private key is its owner's alone, like the new one.
  void make_private() const {
    if (mode_ != kPrivateMode && ::chmod(self().c_str(), kPrivateMode) != 0) throw_last_os_error();
  }
  // Links the file under `name`; false when something stands there already.
  bool link_as(const std::string& name) const {
    if (::linkat(AT_FDCWD, self().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    throw_last_os_error();
  }

 private:
  std::string self() const { return fmt::format("/proc/self/fd/{}", fd_.get()); }
  util::Fd fd_;
  unsigned mode_ = 0;
};

// Keeps the earlier keys under numbered names by hard links: the files stay
// under their own names too until the new pair replaces them, so that a run
// stopped here leaves the old pair whole (and perhaps a kept copy of it).
// Returns the kept names. The public key is derived from the private one:
// one that cannot be linked into the folder (a link to a file on another
// file system) is not kept.
std::vector<std::string> keep_earlier_pair(const std::string& folder,
                                           const std::string& private_path,
                                           const std::string& public_path,
                                           const std::string& replaced_public) {
  const EarlierKey old_private(private_path);
  const EarlierKey old_public(replaced_public);
  std::vector<std::string> kept;
  if (!old_private && !old_public) return kept;
  if (old_private) old_private.make_private();
  unsigned n = 1;
  for (;; ++n) {
    if (n > 100000) throw Error(fmt::format("Geen vrij nummer voor '{}'", util::lossy_utf8(private_path)));
    if (taken(kept_name(private_path, n)) || taken(kept_name(public_path, n))) continue;
    if (!old_private) break;
    if (old_private.link_as(kept_name(private_path, n))) {
      kept.push_back(kept_name(private_path, n));
      break;
    }
  }
  if (old_public) {
    // A name taken meanwhile moves the public key on to the next free one.
    for (;; ++n) {
      try {
        if (old_public.link_as(kept_name(public_path, n))) {
          kept.push_back(kept_name(public_path, n));
          break;
        }
      } catch (const std::system_error& e) {
        if (e.code().value() == EXDEV) break;
        throw;
      }
    }
  }
  util::sync_folder(folder);
  return kept;
}

}  // namespace

std::string kept_line(const std::vector<std::string>& kept) {
  std::string line = "Vorige sleutels bewaard als ";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) line += " en ";
    line += util::lossy_utf8(kept[i]);
  }
  return line;
}

SavedPair write_key_pair(const std::string& folder, ui::Reporter& report,
                         const NewPassphrase& passphrase) {
  // The pair is made only once both names can take a file of the user's
  // own: another user's entry there that cannot be replaced fails first.
  const std::string private_path = util::join(folder, "private.key");
  const std::string public_path = util::join(folder, "public.key");
  util::check_output(private_path, util::ExistingMode::kPrivate);
  util::check_output(public_path);

  std::optional<crypto::SecretBytes> secret;
  if (passphrase) secret = passphrase();

  auto [private_key, public_key] = crypto::key::generate_rsa();

  // Both keys are written beside their targets first. The earlier keys are
  // then linked under their kept names, the old public key is removed, the
  // private key put in place and the public key last, so that a run stopped
  // at any point leaves the old pair, the old private key alone, the new
  // private key alone or the new pair, each earlier key also under its kept
  // name from the moment it was linked: never a private key beside a public
  // key of another pair. The private key's file has mode 0600 from its
  // creation, whatever an earlier file had, and is never a link's target, a
  // pipe or a device.
  util::AtomicFile private_file(private_path, kPrivateMode, util::ExistingMode::kPrivate);
  {
    std::string private_pem = secret
                                  ? crypto::key::private_key_to_encrypted_pem(private_key.get(), *secret)
                                  : crypto::key::private_key_to_pem(private_key.get());
    try {
      private_file.write(private_pem);
    } catch (...) {
      OPENSSL_cleanse(private_pem.data(), private_pem.size());
      throw;
    }
    OPENSSL_cleanse(private_pem.data(), private_pem.size());
  }
  secret.reset();

  std::exception_ptr public_error;
  std::optional<util::AtomicFile> public_file;
  try {
    public_file.emplace(public_path);
    public_file->write(crypto::key::public_key_to_pem(public_key.get()));
  } catch (...) {
    public_error = std::current_exception();
  }

  SavedPair saved;
  // The file the new public key replaces: the one a link of the user's own
  // names, nothing for a device or pipe written in place.
  const std::string replaced_public =
      public_file ? (public_file->direct() ? std::string() : public_file->target()) : public_path;
  saved.kept = keep_earlier_pair(folder, private_path, public_path, replaced_public);
  if (!saved.kept.empty()) report.step(kept_line(saved.kept));
  remove_old_public_key(public_file, public_path);

  private_file.commit();
  report.step(fmt::format("Private key opgeslagen in {}", util::lossy_utf8(private_path)));

  // A public key that could not be written is reported after the private
  // key is in place, as writing them one after the other would.
  if (public_error) std::rethrow_exception(public_error);
  public_file->commit();
  report.step(fmt::format("Public key opgeslagen in {}", util::lossy_utf8(public_path)));

  saved.folder = canonical(folder);
  return saved;
}

}  // namespace vorbix::deposit
