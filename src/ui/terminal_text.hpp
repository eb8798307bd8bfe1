// Text written to a person's terminal. Much of what the program prints came
// from outside: the service's answers and error texts, the deposit data in
// the summary, file names read from an inventory, an fp file or an archive.
// A terminal acts on the control characters in such text (it moves the
// cursor, clears the screen, retitles the window, fakes a line), so on a
// terminal they are shown as escapes (util::visible_controls); a pipe or a
// file gets every byte exactly as it came. Whoever writes to standard output
// or standard error writes through here.
#pragma once

#include <cstdio>
#include <string_view>

namespace vorbix::ui {

// Whether text written to `stream` is shown escaped: whether the stream is a
// terminal.
bool escapes_controls(std::FILE* stream) noexcept;

// Writes `text` to `stream` (no flush), its control characters escaped when
// `escaped`.
void write_text(std::FILE* stream, std::string_view text, bool escaped);

// The same, escaped when `stream` is a terminal.
void write_text(std::FILE* stream, std::string_view text);

}  // namespace vorbix::ui
