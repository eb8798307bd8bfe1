// Fuzz targets: one function per reader of outside input. Each must return
// normally or throw std::exception for any input; anything else (a crash, a
// sanitizer report, a hang, or an abort() where a target finds a broken
// promise of the code it drives) is a defect. libFuzzer drives them in fuzz/,
// and the unit tests replay the seed corpora and every regression input.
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

// The CSV fingerprint reader; what it reads must survive a write and a
// second read unchanged.
void csv(std::span<const std::uint8_t> data);
// The fp fingerprint reader.
void fp(std::span<const std::uint8_t> data);
// The announcement reader; a record it accepts must read back unchanged from
// both its file form and its compact text.
void announcement(std::span<const std::uint8_t> data);
// The container reader on the input as container bytes, with a fixed key
// (fixed_vault_key()). A failure must leave no file behind.
void vault_fixed_key(std::span<const std::uint8_t> data);
// The container reader on a container sealed from the input under a key and
// nonce taken from the input, then damaged as the input says; the outcome
// must be exactly what the format promises for that damage.
void vault_input_key(std::span<const std::uint8_t> data);
// Hexadecimal decoding; results and error texts checked against a plain
// reading of the input.
void hex(std::span<const std::uint8_t> data);
// The deposit service's answers: the deposit-data rule and the decoding of
// an announcement answer (a first line of up to 128 bytes is taken as the
// Content-Type value, the rest as the body).
void api(std::span<const std::uint8_t> data);

// The ZIP archive read as an inventory; every record it gives must be UTF-8
// text with a 32-digit digest.
void zip(std::span<const std::uint8_t> data);
// The multi-stream MD5 engine on a set of inputs cut from the data, with
// every kernel this CPU runs, whole and in pieces, against OpenSSL's MD5 of
// each input. Layout: lanes (1 byte, 0: all), piece size (2 bytes,
// little-endian, plus one), then inputs, each a 2-byte little-endian length
// and that many bytes (fewer at the end of the data).
void md5_lanes(std::span<const std::uint8_t> data);
// The vault's sealing and opening of a secret box against libsodium's, on
// both of their ways (the wide stream where the CPU has it, and libsodium's):
// the plain bytes sealed in place must give libsodium's box byte for byte,
// and that box, damaged as the input says, must open to the same bytes or be
// refused alike. Layout: key (32 bytes), nonce (24), a byte XORed onto the
// box (0: no damage), the damaged byte's place (2 bytes, little-endian,
// modulo the box's size), then the plain bytes.
void secretbox(std::span<const std::uint8_t> data);

// The key of vault_fixed_key: the bytes 0, 1, ..., 31.
std::vector<std::uint8_t> fixed_vault_key();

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
