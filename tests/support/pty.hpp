// A child process on a pseudo-terminal of its own: its standard error (and
// its standard output, unless sent to a file) is the terminal's other end,
// whose bytes the test reads as a person's terminal would get them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorbix::test {

class PtyChild {
 public:
  struct Options {
    std::string stdout_path;  // empty: standard output is the terminal too
    std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
    std::string cwd;
  };

  // Runs `body` in the child, which exits with what it returns.
  PtyChild(const std::function<int()>& body, const Options& options);
  // Runs the program `argv` (argv[0] its path) in the child.
  PtyChild(const std::vector<std::string>& argv, const Options& options);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // Reads what the terminal gets until `seen` holds for all of it, the child
  // has closed the terminal, or `seconds` have passed; whether `seen` held.
  bool read_until(const std::function<bool(const std::string&)>& seen, int seconds = 60);
  // Reads to the end and waits for the child: its exit status (128 + a
  // signal), or -1 when it did not end within `seconds` (then killed).
  int finish(int seconds = 120);
  // Types `text` at the terminal, as a person at its keyboard would.
  void type(const std::string& text);
  // Whether the terminal echoes what is typed now.
  bool echoes() const;
  // Everything the terminal has got so far.
  const std::string& text() const { return text_; }

 private:
  void start(const std::function<void()>& child, const Options& options);
  bool read_some(int timeout_ms);

  int master_ = -1;
  pid_t pid_ = -1;
  bool closed_ = false;
  std::string text_;
};

// Whether `terminal` holds a frame of the status line ("\r", then text up to
// "\x1b[K") that begins with `begins` and, when asked, shows a rate ("B/s"
// or "/s") and the time left ("  nog m:ss").
bool has_frame(const std::string& terminal, const std::string& begins, bool rate, bool time_left);

// What the terminal got without the status line's frames and erasures
// ("\r{label} …\x1b[K", "\r\x1b[K", the latter maybe with the cursor moved
// up and to a column), its "\r\n" line ends made "\n" again.
std::string without_status(const std::string& terminal);

}  // namespace vorbix::test
