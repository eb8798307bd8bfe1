// An output file that appears under its name only when it is complete: the
// data goes into a temporary file beside the target, commit() renames it over
// the target, and a file that was never committed is removed. A failure thus
// leaves whatever was at the target exactly as it was.
//
// A target that exists and is neither a regular file nor a folder (a device
// such as /dev/null or /dev/full, a named pipe) cannot be replaced that way:
// renaming over it would destroy the node itself. Such a target is written
// directly, as creating it in place would, and commit() only closes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fsutil.hpp"

namespace vorbix::fs {

class AtomicFile {
 public:
  // Creates the temporary file in the target's folder with `mode` (before the
  // umask). Fails with the system's error when the target could not be
  // written (its folder is missing or not writable, it is a folder, or it
  // exists and is not writable). A symbolic link at the target is followed,
  // and an existing target's permission bits are kept. A named pipe without
  // a reader fails at once ("No such device or address") instead of waiting.
  explicit AtomicFile(std::string target, unsigned mode = 0666);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int fd() const noexcept { return fd_.get(); }
  const std::string& target() const noexcept { return target_; }
  const std::string& temp_path() const noexcept { return temp_; }

  void write(std::span<const std::uint8_t> data);
  void write(std::string_view data);
  // Writes `data` at `offset` of the temporary file, independent of the
  // writes above; may be called from several threads at once. Only for a
  // target that is not written directly (a device or pipe has no positions).
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> data);

  // Closes the temporary file and renames it over the target; the system's
  // error on failure (the temporary file is then removed by the destructor).
  void commit();

  // True when the target is written directly (not a regular file).
  bool direct() const noexcept { return temp_.empty(); }

 private:
  std::string target_;
  std::string temp_;
  Fd fd_;
  bool committed_ = false;
};

}  // namespace vorbix::fs
