// Files that must be regular files: an announcement, a key file, the files
// of a deposit another party made, the files of a listed tree, the outputs
// written at a place of their own. Inputs are opened without waiting and
// looked at through the descriptor that is then read, so that a named pipe
// (which would hold open() or read() for ever), a socket or a device (whose
// reads never end) is refused at once, and what is read is what was looked at.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::util {

// A file that had to be a regular one and is not:
// "'{path}' is geen gewoon bestand maar {kind}", kind "een named pipe",
// "een socket" or "een apparaat".
class NotRegularFile : public Error {
 public:
  NotRegularFile(std::string_view path, std::string_view kind);
  // The message without the path: "geen gewoon bestand maar {kind}".
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Opens `path` (through `at`) for reading without waiting for the writer of
// a named pipe, and looks at it through that descriptor (`st`). For a
// regular file `fd` is the descriptor, made blocking again; for anything
// else `fd` is left empty and `st` tells what it is. False, with errno set,
// when it cannot be opened or looked at.
bool open_for_reading(Resolver& at, const std::string& path, Fd& fd, struct stat& st);

// Whether `path` names nothing yet or a regular file (not a device or a
// pipe, which an output is written into in place).
bool absent_or_regular(const std::string& path);

// Opens `path` for reading when it is a regular file, without waiting for
// the writer of a named pipe; the descriptor is made blocking again before
// it is returned. Fails with the system's error when it cannot be opened,
// with the system's "Is a directory" for a folder (what reading one gives),
// and with NotRegularFile for anything else that is not a regular file.
Fd open_regular(const std::string& path);

// The most a small input file (an announcement, a key file) may hold.
inline constexpr std::size_t kSmallFileLimit = 1u << 20;

// The whole of the regular file at `path` (opened as open_regular does)
// when it holds at most `limit` bytes; a longer one fails, before it is
// read or as soon as it is seen to grow past the limit, with
// "'{path}' is te groot voor {what} (meer dan {limit})", the limit in MiB
// when it is whole MiB. Every buffer the text passed through on the way,
// other than the one returned, is wiped: a key file's text is secret.
std::string read_small_file(const std::string& path, std::string_view what,
                            std::size_t limit = kSmallFileLimit);

}  // namespace vorbix::util
