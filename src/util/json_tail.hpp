// Where a JSON text went wrong, and what may follow a JSON value: only white
// space. The JSON reader takes a NUL byte for the end of its input, so
// "{...}\0 more" would pass as the value alone; the check below, made after
// the reader has accepted a text, finds such a NUL (it can stand nowhere else
// in a text the reader accepts).
#pragma once

#include <cstddef>

#include <optional>
#include <string>
#include <string_view>

namespace vorbix {

// "at line L column C" for the place just before byte `end` of `text`, as
// the errors about a JSON text name it: L counts the lines from 1, C the
// bytes of line L before `end`.
std::string json_error_place(std::string_view text, std::size_t end);

// The syntax error for the first NUL byte of `text`, ending in " at line L
// column C" like the reader's own errors; none when the text holds no NUL.
std::optional<std::string> nul_after_json_value(std::string_view text);

}  // namespace vorbix
