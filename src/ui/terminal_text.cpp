/*
 * Writes text to a stream, turning control characters into visible ones when asked or, in the
 * two-argument form, when the stream is a terminal.
 */
#include "ui/terminal_text.hpp"

#include <unistd.h>

#include <string>

#include "util/text.hpp"

namespace vorbix::ui {

bool escapes_controls(std::FILE* stream) noexcept {
  // A stream without a descriptor gives -1 and counts as no terminal.
  const int fd = ::fileno(stream);
  return fd >= 0 && ::isatty(fd) == 1;
}

void write_text(std::FILE* stream, std::string_view text, bool escaped) {
  if (escaped && util::has_terminal_controls(text)) {
    const std::string shown = util::visible_controls(text);
    std::fwrite(shown.data(), 1, shown.size(), stream);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
}

void write_text(std::FILE* stream, std::string_view text) {
  write_text(stream, text, escapes_controls(stream));
}

}  // namespace vorbix::ui
