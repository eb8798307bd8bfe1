// An output file that appears under its name only when it is complete: the
// data goes into a temporary file beside the target, commit() syncs it, puts
// it in the target's place and syncs the folder, and a file that was never
// committed is removed. A failure, or a kill at any moment, thus leaves
// whatever was at the target exactly as it was, or the whole new file.
//
// Where the file system allows it the temporary file has no name at all
// (O_TMPFILE): a process killed while writing leaves nothing behind, and the
// file gets its name by one link at commit. Elsewhere it is a hidden name of
// fixed length (".vbx" and 16 hexadecimal digits and ".tmp"), never longer
// however long the target's name is.
//
// A target that exists and is neither a regular file nor a folder (a device
// such as /dev/null or /dev/full, a named pipe) cannot be replaced that way:
// renaming over it would destroy the node itself. Such a target is written
// directly, as creating it in place would, and commit() only closes it; a
// symbolic link is followed to what it names.
//
// That holds only for entries of the user's own (or root's, who may read
// every file anyway): another user's pipe, device or link is never opened or
// followed, since whoever owns it reads what goes through it. Its name is
// replaced like a regular file's, and where it cannot be (another user's
// entry in a folder with the sticky bit, like /tmp) the output fails before
// anything is written, with an error that names the entry and its owner. A
// private file (ExistingMode::kPrivate) is always a new regular file of the
// user's own: no link, pipe or device at its name is written through,
// whoever owns it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace vorbix::util {

// What becomes of an existing target.
enum class ExistingMode {
  // The new file gets the existing file's permission bits when that file is
  // the user's own (or root's); the user's own link, pipe or device is
  // written through.
  kKeep,
  // A private file (a private key): always a new regular file with exactly
  // `mode` (0600), whatever was there; never a link's target, a pipe or a
  // device.
  kPrivate,
};

class AtomicFile {
 public:
  // Creates the temporary file in the target's folder with `mode` (before the
  // umask). Fails with the system's error when the target could not be
  // written (its folder is missing or not writable, it is a folder, or it
  // is a regular file or the user's own device or pipe and not writable),
  // and with check_output()'s error for another user's entry that cannot be
  // replaced. The user's own symbolic link at the target is followed. A
  // named pipe without a reader fails at once ("No such device or address")
  // instead of waiting.
  explicit AtomicFile(std::string target, unsigned mode = 0666,
                      ExistingMode existing = ExistingMode::kKeep);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int fd() const noexcept { return fd_.get(); }
  const std::string& target() const noexcept { return target_; }
  // The temporary file's name, or "" when it has none (or the target is
  // written directly).
  const std::string& temp_path() const noexcept { return temp_; }

  void write(std::span<const std::uint8_t> data);
  void write(std::string_view data);
  // Writes `data` at `offset` of the temporary file, independent of the
  // writes above; may be called from several threads at once. Only for a
  // target that is not written directly (a device or pipe has no positions).
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> data);

  // Syncs the temporary file, puts it in the target's place and syncs the
  // folder; the system's error on failure (the temporary file is then
  // removed by the destructor).
  void commit();

  // True when the target is written directly (not a regular file).
  bool direct() const noexcept { return direct_; }

 private:
  std::string target_;
  std::string folder_;  // the target's folder, "." for a bare name
  std::string temp_;
  Fd fd_;
  bool direct_ = false;
  bool committed_ = false;
  // Bytes appended by write(), and how many of them the disk has been asked
  // to take already.
  std::uint64_t appended_ = 0;
  std::uint64_t behind_ = 0;
  void wrote(std::uint64_t bytes) noexcept;
};

// Fails as AtomicFile(target, mode, existing) would when the entry at
// `target` belongs to another user and cannot be replaced: "'{target}' is
// van een andere gebruiker ({owner}) en kan in deze map niet door u
// vervangen worden; verwijder het of kies een andere map", with the owner's
// user name (or number). Nothing is opened or created, and the system's
// errors are left to the writing: a command checks all its output names
// with it before it makes a secret or writes a byte.
void check_output(const std::string& target, ExistingMode existing = ExistingMode::kKeep);

// The user name of `owner`, or its number when it has none.
std::string owner_name(uid_t owner);

// The name of a temporary file in `folder` (ending in "/" or empty) that
// nobody uses yet: ".vbx{16 hex digits}.tmp".
std::string temporary_name(const std::string& folder);

// Syncs a folder, so that a rename or link in it outlasts a crash.
void sync_folder(const std::string& folder);

namespace detail {
// Whether unnamed temporary files are tried at all; tests turn them off to
// exercise the named form on a file system that has both.
void allow_unnamed(bool allowed) noexcept;
}  // namespace detail

}  // namespace vorbix::util
