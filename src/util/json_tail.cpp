#include "util/json_tail.hpp"

#include <fmt/format.h>

namespace vorbix {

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

std::optional<std::string> nul_after_json_value(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return "syntax error while parsing value - unexpected NUL byte; expected end of input " +
         json_error_place(text, at + 1);
}

}  // namespace vorbix
