// Character classes of text, for code points already decoded from UTF-8, and
// text made safe to show on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorbix::util {

// The code points with Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// Whether a terminal would act on `c` rather than show it: a C0 control
// character other than the line end and the tab, DEL, a C1 control character
// (U+0080 to U+009F), or a bidirectional override or isolate (U+202A to
// U+202E, U+2066 to U+2069), which reorders the text shown after it.
bool is_terminal_control(char32_t c) noexcept;

// `bytes` with each such character written as a visible escape: "\x1b" below
// U+0080, "\u009b" or "\u202e" for an encoded one; a byte of 0x80 to 0x9F
// outside a valid UTF-8 sequence (a C1 control character to a terminal that
// reads bytes) as "\x9b". Every other byte is kept as it is, invalid UTF-8
// included (a terminal shows it as a replacement character).
std::string visible_controls(std::string_view bytes);

// Whether visible_controls() would change `bytes`.
bool has_terminal_controls(std::string_view bytes);
// A text from outside the program (a service's answer) as an error may carry
// it: whole when it has at most `max_bytes` bytes, otherwise its first bytes
// up to that many, never cutting a UTF-8 sequence, followed by
// "... ({size} bytes)". Where `text` is only the start of a longer one of
// `whole_size` bytes, it is cut in any case and the marker gives that size.
std::string cut_outside_text(std::string_view text, std::size_t max_bytes);
std::string cut_outside_text(std::string_view text, std::size_t max_bytes, std::size_t whole_size);

}  // namespace vorbix::util
