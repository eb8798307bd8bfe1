// The hashing of a walk's files: a hashing thread runs all the files it takes
// through the MD5 lanes at once (a lane whose file is done takes the next one
// in order), instead of one file after the other. A file that would be
// hashed alone in the lanes is hashed by OpenSSL, which is faster for one
// stream than a single lane of a kernel.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto/md5_lanes.hpp"

namespace vorbix::inventory {

// What hash_files asks of its caller, each file known by the caller's number.
struct HashTasks {
  // The next file to hash, or nothing when no more are wanted (not called
  // again after that).
  std::function<std::optional<std::size_t>()> next;
  // Whatever must happen before the file is opened (its metadata); gives the
  // path to open. An exception fails the file.
  std::function<std::string(std::size_t id)> prepare;
  // Opens the file at the path from `prepare`. Left empty, the path is
  // taken relative to `dir_fd`.
  std::function<std::unique_ptr<crypto::Md5Source>(std::size_t id, const std::string& path)> open;
  // The file's checksum: 32 lowercase hex digits.
  std::function<void(std::size_t id, std::string hash)> done;
  // The file's error: the one calculate_file_checksum gives, or that of
  // `prepare`, or "Cancelled".
  std::function<void(std::size_t id, std::exception_ptr error)> failed;
  // Whether the file's result is still wanted; a file that is not is dropped
  // between two pieces without a word. Left empty: every file is.
  std::function<bool(std::size_t id)> wanted;
  // Told the size of every piece of a file's contents as it is read, for
  // the progress shown. May be left empty.
  std::function<void(std::size_t bytes)> read;
  // The open folder the paths from `prepare` are taken relative to.
  int dir_fd = AT_FDCWD;
};

// The lanes for each of `threads` threads that share `files` files: an even
// share each, so that no thread takes all the files while another waits, and
// the kernel that is fastest for that many streams in a thread (OpenSSL for
// one, the interleaved scalar kernels for a few, the vector lanes for many).
crypto::Md5LaneOptions lanes_for(std::size_t files, unsigned threads);

// Hashes every file `tasks.next` hands out, in the calling thread. Once
// `stop` is set, every file still open fails with "Cancelled" before its next
// piece.
void hash_files(const HashTasks& tasks, const std::atomic<bool>* stop,
                const crypto::Md5LaneOptions& options = {});

}  // namespace vorbix::inventory
