// A secret typed or piped in on standard input rather than given on the
// command line, where every user of the machine can read it
// (/proc/PID/cmdline) and the run header repeats it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorbix::ui {

// Reads one line from standard input, without its line end ("\n", or
// "\r\n"). On a terminal `prompt` is shown on standard error first and what
// is typed is not echoed (the terminal's settings come back afterwards, also
// when the program is interrupted or killed by a signal that can be caught);
// from a pipe or file the line is read as it comes. A line longer than
// `limit` bytes comes back cut after `limit` + 1 bytes, for the caller to
// refuse, and the input is not read on. Nothing at all before the end of
// input gives nullopt. A read error is the system's error.
std::optional<std::string> read_secret_line(std::string_view prompt, std::size_t limit);

}  // namespace vorbix::ui
