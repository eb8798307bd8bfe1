// Fuzz targets: one function per reader of outside input. Each must return
// normally or throw std::exception for any input; anything else (a crash, a
// sanitizer report, a hang) is a defect. libFuzzer drives them in fuzz/, and
// the unit tests replay the seed corpora and every regression input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorbix::fuzz {

using Target = void (*)(std::span<const std::uint8_t>);

struct NamedTarget {
  const char* name;  // folder name under fuzz/corpus and fuzz/regressions
  Target run;
};

void csv(std::span<const std::uint8_t> data);
void fp(std::span<const std::uint8_t> data);

// Every target, for the regression replay.
const std::vector<NamedTarget>& all_targets();

// A path naming an in-memory file with the given contents (memfd), so the
// readers that take a path can be fed from memory.
class MemFile {
 public:
  explicit MemFile(std::span<const std::uint8_t> data);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Runs a target, swallowing the errors it may legitimately throw and the
// progress it prints.
void run_quietly(Target target, std::span<const std::uint8_t> data);

}  // namespace vorbix::fuzz
