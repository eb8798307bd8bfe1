// Where a JSON text went wrong, how deep it may nest, and what may follow a
// JSON value: only white space. The JSON reader takes a NUL byte for the end of its input, so
// "{...}\0 more" would pass as the value alone; the check below, made after
// the reader has accepted a text, finds such a NUL (it can stand nowhere else
// in a text the reader accepts).
#pragma once

#include <cstddef>

#include <optional>
#include <string>
#include <string_view>

namespace vorbix::util {

// "at line L column C" for the place just before byte `end` of `text`, as
// the errors about a JSON text name it: L counts the lines from 1, C the
// bytes of line L before `end`.
std::string json_error_place(std::string_view text, std::size_t end);

// How deep a JSON text from outside may nest its arrays and objects (the top
// value is level 1). A reader that builds what it reads would otherwise
// spend memory on every level of a text such as "[[[[...".
inline constexpr std::size_t kMaxJsonDepth = 128;

// "nested deeper than 128 levels at line L column C", for the bracket that
// opens level 129 and ends before byte `end`.
std::string json_too_deep(std::string_view text, std::size_t end);

// The end of the bracket that opens the first level past kMaxJsonDepth in
// `text`, or text.size() when there is none. The text must be valid JSON up
// to that bracket (as it is when a reader has stopped there), so that
// brackets inside strings are told apart by the quotes alone.
std::size_t json_too_deep_end(std::string_view text);

// The syntax error for the first NUL byte of `text`, ending in " at line L
// column C" like the reader's own errors; none when the text holds no NUL.
std::optional<std::string> nul_after_json_value(std::string_view text);

}  // namespace vorbix::util
