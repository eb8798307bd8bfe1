// The ZIP format's record signatures and fixed record sizes, and the values
// that send a reader to the ZIP64 records: written once for the archive's
// reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorbix::io {

// Signatures, as a little-endian 32-bit field reads them ("PK\3\4" and so on).
inline constexpr std::uint32_t kLocalSig = 0x04034b50;    // local file header
inline constexpr std::uint32_t kCentralSig = 0x02014b50;  // central-directory record
inline constexpr std::uint32_t kEndSig = 0x06054b50;      // end of central directory
inline constexpr std::uint32_t kLocatorSig = 0x07064b50;  // ZIP64 end locator
inline constexpr std::uint32_t kEnd64Sig = 0x06064b50;    // ZIP64 end of central directory

// The records' fixed parts, in bytes (names, extra fields and comments follow).
inline constexpr std::size_t kLocalHeader = 30;
inline constexpr std::size_t kCentralHeader = 46;
inline constexpr std::size_t kEndRecord = 22;
inline constexpr std::size_t kLocator = 20;
inline constexpr std::size_t kEnd64Record = 56;

// What a 32-bit field holds when the ZIP64 extra field or end record has the
// value, and the ZIP64 extra field's id.
inline constexpr std::uint32_t kSeeZip64 = 0xFFFFFFFF;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;

}  // namespace vorbix::io
