#include "util/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorbix::util {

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

bool is_terminal_control(char32_t c) noexcept {
  if (c == '\n' || c == '\t') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

namespace {

// The code point of the valid UTF-8 sequence at the start of `s` and its
// length, or a length of 0 when `s` does not start with one (overlong forms,
// surrogates and values past U+10FFFF are not valid).
struct Decoded {
  char32_t c = 0;
  std::size_t length = 0;
};

Decoded decode(std::string_view s) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t c = 0;
  char32_t least = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1Fu, least = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0Fu, least = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07u, least = 0x10000;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    c = (c << 6) | (byte(i) & 0x3Fu);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  return {c, n};
}

// Calls `shown(text)` for each run of bytes kept as they are and
// `escaped(text)` for each escape, in order; stops early when one returns false.
template <class Kept, class Escaped>
void scan(std::string_view bytes, Kept kept, Escaped escaped) {
  std::size_t run = 0;  // start of the bytes kept since the last escape
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode(bytes.substr(i));
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::string escape;
    std::size_t length = d.length;
    if (d.length == 0) {
      length = 1;
      if (b >= 0x80 && b <= 0x9F) escape = fmt::format("\\x{:02x}", b);
    } else if (is_terminal_control(d.c)) {
      escape = d.c < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(d.c))
                          : fmt::format("\\u{:04x}", static_cast<unsigned>(d.c));
    }
    if (!escape.empty()) {
      if (!kept(bytes.substr(run, i - run)) || !escaped(escape)) return;
      run = i + length;
    }
    i += length;
  }
  kept(bytes.substr(run));
}

}  // namespace

std::string visible_controls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  scan(
      bytes, [&](std::string_view s) { out.append(s); return true; },
      [&](const std::string& e) { out.append(e); return true; });
  return out;
}

bool has_terminal_controls(std::string_view bytes) {
  // Text without a control byte, DEL, a byte past 0x7F or a bidirectional
  // character's first byte is told at once.
  bool any = false;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\n' && b != '\t') || b >= 0x7F) {
      any = true;
      break;
    }
  }
  if (!any) return false;
  bool found = false;
  scan(
      bytes, [](std::string_view) { return true; },
      [&](const std::string&) {
        found = true;
        return false;
      });
  return found;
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

}  // namespace vorbix::util
