// The deposit archive's names, times and end records: the pieces of the ZIP
// format the writers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vorbix::io {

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

}  // namespace vorbix::io
