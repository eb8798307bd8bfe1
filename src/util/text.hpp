// Character classes of text, for code points already decoded from UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorbix::text {

// The code points with Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// A text from outside the program (a service's answer) as an error may carry
// it: whole when it has at most `max_bytes` bytes, otherwise its first bytes
// up to that many, never cutting a UTF-8 sequence, followed by
// "... ({size} bytes)". Where `text` is only the start of a longer one of
// `whole_size` bytes, it is cut in any case and the marker gives that size.
std::string cut_outside_text(std::string_view text, std::size_t max_bytes);
std::string cut_outside_text(std::string_view text, std::size_t max_bytes, std::size_t whole_size);

}  // namespace vorbix::text
