#include "targets.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "fsutil.hpp"
#include "io.hpp"
#include "stats.hpp"

namespace vorbix::fuzz {

MemFile::MemFile(std::span<const std::uint8_t> data) {
  fd_ = ::memfd_create("vorbix-fuzz", MFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  fs::write_all(fd_, data);
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() {
  if (fd_ >= 0) ::close(fd_);
}

void run_quietly(Target target, std::span<const std::uint8_t> data) {
  try {
    target(data);
  } catch (const std::exception&) {
    // A clear error is the expected outcome for bad input.
  }
}

void csv(std::span<const std::uint8_t> data) {
  MemFile f(data);
  const auto records = io::read_csv(f.path());
  // What was read must survive a write and a second read unchanged.
  const std::string text = io::format_file_list(records);
  MemFile again(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (io::read_csv(again.path()) != records) std::abort();
}

void fp(std::span<const std::uint8_t> data) {
  MemFile f(data);
  stats::_read_fingerprint(f.path());
}

const std::vector<NamedTarget>& all_targets() {
  static const std::vector<NamedTarget> targets = {
      {"csv", &csv},
      {"fp", &fp},
  };
  return targets;
}

}  // namespace vorbix::fuzz
