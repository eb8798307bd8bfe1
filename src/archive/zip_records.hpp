// The ZIP format's record signatures and fixed record sizes, the values
// that send a reader to the ZIP64 records, and the pieces of the format the
// deposit archive's writers share (entry names, times, end records): written
// once for the archive's readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vorbix::archive {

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

namespace zip_detail {

// The entry name of `walked` (a path met by the walk of `root`): the path
// relative to the parent of `root`, as a path library would strip that
// parent component by component.
std::string relative_name(std::string_view root, std::string_view walked);

// The error text for a relative path that is not valid UTF-8: the path in
// double quotes, invalid bytes as \xHH, then " Is a Non UTF-8 Path".
std::string non_utf8_message(std::string_view relative);

// The MS-DOS date (high 16 bits) and time (low 16 bits) of a UTC moment;
// 1980-01-01 00:00:00 when the moment cannot be expressed.
std::uint32_t dos_date_time(std::time_t utc);

// Rewrites the made-by system of every central-directory record of the
// archive at `path` to Unix (the ZIP writer drops it for entries that need
// ZIP64 offsets, beyond 4 GiB). Returns the number of records changed.
std::size_t restore_unix_made_by(const std::string& path);
std::size_t restore_unix_made_by(int fd);

// Adds the ZIP64 end of central directory record and its locator before the
// end record when the entry count (65,535 or more), the directory's size or
// its offset do not fit the end record, and sets the end record's fields to
// their "see ZIP64" values. minizip writes these only for offsets beyond
// 4 GiB. Returns whether the records were added.
bool add_zip64_end_records(int fd);

}  // namespace zip_detail

}  // namespace vorbix::archive
