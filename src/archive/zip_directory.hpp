// The directory side of the ZIP reader, shared by its parts: the records'
// constants, an entry as the central directory lists it, the archive opened
// (its end records found) and its entries listed with their layout checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_source.hpp"

namespace vorbix::archive::zip_detail {

inline constexpr std::uint16_t kFlagEncrypted = 1;
inline constexpr std::uint16_t kFlagDescriptor = 1 << 3;  // sizes and CRC-32 after the data
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;
inline constexpr std::uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50,
                        kLocatorSig = 0x07064b50, kEnd64Sig = 0x06064b50;
inline constexpr std::size_t kLocalHeader = 30, kCentralHeader = 46, kEndRecord = 22, kLocator = 20,
                      kEnd64Record = 56;
// What a 32-bit (or 16-bit) field holds when the ZIP64 record or extra field
// has the value.
inline constexpr std::uint32_t kSeeZip64 = 0xFFFFFFFF;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
// The end record may be followed by a comment of up to 65,535 bytes.
inline constexpr std::size_t kEndSearch = kEndRecord + 0xFFFF;

// One file entry as the central directory lists it.
struct EntryRef {
  std::string name;  // as text (lossy UTF-8)
  std::uint64_t local = 0;   // where its local header is in the file
  std::uint64_t packed = 0;  // compressed size
  std::uint64_t size = 0;    // uncompressed size
  std::uint32_t crc = 0;
  std::uint16_t name_length = 0;
  std::uint16_t method = 0;
  std::uint16_t flag = 0;
  // Where the bytes that belong to the next entry in the file (or to the
  // central directory) begin: its local header and data must end there.
  std::uint64_t limit = 0;
  // That entry's place in the central directory (kDirectoryNext: the
  // central directory itself); its name is looked up only for an error.
  std::uint64_t next = 0;
};

inline constexpr std::uint64_t kDirectoryNext = UINT64_MAX;

// The archive's file and where its central directory is.
struct Archive {
  std::unique_ptr<ByteSource> file;  // the archive's file, when it is one
  ByteSource* source = nullptr;      // where its bytes are read
  // A file's read errors are the archive's damage; another source's errors
  // are passed up as that source throws them.
  bool from_file = false;
  std::uint64_t file_size = 0;
  std::uint64_t entries = 0;
  std::uint64_t directory = 0;  // where it is in the file
  // Bytes before the archive's own offset 0 (data the archive was appended
  // to): the offsets in the archive are counted from there.
  std::uint64_t shift = 0;
};

[[noreturn]] void damaged_archive(const std::string& path, std::string_view what);
[[noreturn]] void entry_error(const std::string& path, const EntryRef& e, std::string_view what);

// The error of an entry whose bytes run into those of the entry named
// `other`, or, when there is none, into the central directory.
[[noreturn]] void overlaps(const std::string& path, const EntryRef& e,
                           const std::string* other = nullptr);

// The archive at `path` (a regular file), or read through `source`, its
// central directory found; fails as read_zip says.
Archive open_archive(const std::string& path);
Archive open_archive(ByteSource& source, const std::string& name);

// Every file entry, in central-directory order, each one's limit set.
std::vector<EntryRef> list_entries(const Archive& a, const std::string& path);

// The name of the central directory's record `index`, read again (for an
// error only: the list keeps no names but those of file entries).
std::string record_name(const Archive& a, const std::string& path, std::uint64_t index);

}  // namespace vorbix::archive::zip_detail
