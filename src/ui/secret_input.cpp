#include "ui/secret_input.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::ui {

namespace {

// The terminal's settings while echo is off, for the signal handler to put
// back before the signal takes its course.
struct termios g_saved_settings {};
volatile std::sig_atomic_t g_echo_off = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_reraise(int signal_number) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_settings);
  g_echo_off = 0;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Echo off for its lifetime; the terminal's own settings back at the end.
class QuietTerminal {
 public:
  explicit QuietTerminal(const struct termios& settings) {
    g_saved_settings = settings;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &action, &previous_[i]);
    }
    struct termios quiet = settings;
    // The line end the user types is still shown, so the next output starts
    // on a line of its own.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    g_echo_off = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      const int err = errno;
      restore();
      throw_os_error(err);
    }
  }
  ~QuietTerminal() { restore(); }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  void restore() noexcept {
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_settings);
    g_echo_off = 0;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
  }
  struct sigaction previous_[std::size(kSignals)] {};
};

}  // namespace

std::optional<std::string> read_secret_line(std::string_view prompt, std::size_t limit) {
  struct termios settings {};
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &settings) == 0;
  std::optional<QuietTerminal> quiet;
  if (terminal) {
    util::write_all(STDERR_FILENO, prompt);
    quiet.emplace(settings);
  }
  // Room for the whole line from the start: the secret is never copied to a
  // larger buffer, leaving a piece of it behind.
  std::string line;
  line.reserve(limit + 2);
  bool any = false;
  bool overlong = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    // An endless input without a line end is not read on.
    if (line.size() == limit + 1) {
      overlong = true;
      break;
    }
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  if (!overlong && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace vorbix::ui
