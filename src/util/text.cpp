#include "util/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorbix::text {

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string cut_outside_text(std::string_view text, std::size_t max_bytes) {
  return cut_outside_text(text, max_bytes, text.size());
}

std::string cut_outside_text(std::string_view text, std::size_t max_bytes, std::size_t whole_size) {
  if (text.size() <= max_bytes && whole_size <= text.size()) return std::string(text);
  std::size_t end = std::min(max_bytes, text.size());
  // Back to the start of the sequence that the cut would split.
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return fmt::format("{}... ({} bytes)", text.substr(0, end), whole_size);
}

}  // namespace vorbix::text
