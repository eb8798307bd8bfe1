// The reading behind verify's checks of B.bin and B.zip: each read on its
// own without a key, or, with the session key, both in one pass that opens
// B.bin, takes its checksum and compares the plain archive with B.zip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/vault.hpp"
#include "diff/side.hpp"

namespace vorbix::deposit::verify_detail {

// What the check of B.bin needs of it: its checksum, the plain size its
// header announces and its length; read on its own, or by the pass that
// decrypts it.
struct ObjectRead {
  std::string checksum;
  std::uint64_t plain_size = 0;
  std::uint64_t size = 0;
  std::string error;  // why it could not be read
};

ObjectRead read_object(const std::string& path);

// B.zip read as an inventory (the comparison waits for B.csv).
struct ArchiveRead {
  bool present = false;
  std::uint64_t size = 0;
  std::optional<diff::Side> entries;
  std::string error;
};

ArchiveRead read_archive(const std::string& path);

// The plain archive inside the object read as an inventory through
// `reader`, `name` standing for it in errors: its entries hashed on several
// threads, each opening the chunks it reads.
ArchiveRead read_plain_archive(const crypto::vault::PlainReader& reader, const std::string& name);

// One pass over B.bin, with the session key, and over B.zip beside it: the
// object's bytes hashed in order as its chunks are opened and the plain
// archive compared with B.zip byte for byte as both stream past. Beside it,
// on threads of their own, B.zip's entries are hashed from its file (it is
// read twice) or, without it, the plain archive's from chunks opened again.
struct Pass {
  ObjectRead object;
  std::string error;  // the first chunk that does not open
  bool compared = false;
  std::optional<std::uint64_t> first_difference;  // a plain offset where B.zip differs
  ArchiveRead archive;                            // B.zip, when it is there
  std::optional<ArchiveRead> plain;               // the plain archive's entries, without B.zip
};

Pass run_pass(crypto::vault::PlainReader& reader, const std::string& object_path,
              const std::string& zip_path);

// A regular file that exists; false for a missing one, the system's error
// for one that cannot be looked at.
bool exists(const std::string& path);

}  // namespace vorbix::deposit::verify_detail
