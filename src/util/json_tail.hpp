// What may follow a JSON value: only white space. The JSON reader takes a
// NUL byte for the end of its input, so "{...}\0 more" would pass as the
// value alone; this check, made after the reader has accepted a text, finds
// such a NUL (it can stand nowhere else in a text the reader accepts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorbix {

// The syntax error for the first NUL byte of `text`, ending in " at line L
// column C" like the reader's own errors; none when the text holds no NUL.
std::optional<std::string> nul_after_json_value(std::string_view text);

}  // namespace vorbix
