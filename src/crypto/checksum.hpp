// The MD5 checksum of a file's whole contents as 32 lowercase hex digits.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "ui/reporter.hpp"
#include "util/fs.hpp"

namespace vorbix::crypto {

// Fails with "Checksum of '{path}' failed: {reason}" when the file cannot be
// opened; a read error is passed up as the system's error, unchanged.
std::string calculate_file_checksum(const std::string& path);

// The same, showing the bytes read of the file's size on `reporter`'s status
// as "checksum".
std::string calculate_file_checksum(const std::string& path, ui::Reporter& reporter);

// The same for work that may be called off: once `stop` is set it gives up
// between two chunks with the error "Cancelled".
std::string calculate_file_checksum(const std::string& path, const std::atomic<bool>& stop);

// The same with `path` taken relative to the folder open as `dir_fd`
// (AT_FDCWD: the working folder), as though the process were working there;
// the error names `path` as given. `stop` may be null.
std::string calculate_file_checksum_at(int dir_fd, const std::string& path,
                                       const std::atomic<bool>* stop);

// A file that must be a regular one (a file of a deposit that another party
// made) opened for its checksum, as util::open_regular opens it: a named pipe
// without a writer, a socket or a device fails at once instead of holding
// the read for ever, as a file that cannot be opened,
// "Checksum of '{path}' failed: geen gewoon bestand maar {kind}"; a folder
// with the system's "Is a directory", as reading it would.
util::Fd open_for_checksum(const std::string& path);

// The checksum of what `fd` holds from its position to its end; a read
// error is passed up as the system's error. With `reporter`, shows the
// bytes read as calculate_file_checksum does.
std::string calculate_fd_checksum(int fd, ui::Reporter& reporter);
std::string calculate_fd_checksum(int fd);

// Incremental MD5 for callers that checksum data while they write it.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, std::size_t len);
  // The digest as 32 lowercase hex digits; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbix::crypto
