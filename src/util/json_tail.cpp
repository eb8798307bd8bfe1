/*
 * Scans a JSON text byte by byte to describe where it fails, without parsing it.
 */
#include "util/json_tail.hpp"

#include <fmt/format.h>

namespace vorbix::util {

std::string json_error_place(std::string_view text, std::size_t end) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("at line {} column {}", line, end - line_start);
}

std::string json_too_deep(std::string_view text, std::size_t end) {
  return fmt::format("nested deeper than {} levels {}", kMaxJsonDepth, json_error_place(text, end));
}

std::size_t json_too_deep_end(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

std::optional<std::string> nul_after_json_value(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  // The +1 counts the NUL itself, so the column is its own.
  return "syntax error while parsing value - unexpected NUL byte; expected end of input " +
         json_error_place(text, at + 1);
}

}  // namespace vorbix::util
