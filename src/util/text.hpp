// Character classes of text, for code points already decoded from UTF-8.
#pragma once

namespace vorbix::text {

// The code points with Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

}  // namespace vorbix::text
