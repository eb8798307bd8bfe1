/*
 * Runs a child on a pseudo-terminal and gathers what it writes into one growing text. Both
 * constructors end in start(), which forks; read_until and finish then pump the terminal through
 * read_some, which appends to text_ and marks the end in closed_. finish clears pid_ once the
 * child is reaped, and the destructor kills and reaps a child that still has one. has_frame and
 * without_status work on such text alone.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vorbix::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, as poll takes a negative timeout to mean no limit.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// _exit skips the exit handlers and stdio buffers that the fork copied from the test, so body must
// flush its own stdio output.
PtyChild::PtyChild(const std::function<int()>& body, const Options& options) {
  start([&] { ::_exit(body()); }, options);
}

PtyChild::PtyChild(const std::vector<std::string>& argv, const Options& options) {
  // Made before the fork: the child only calls what is safe there.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  start([&] {
    ::execv(args[0], args.data());
    ::_exit(127);
  }, options);
}

void PtyChild::start(const std::function<void()>& child, const Options& options) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 120;
  // The child gets the terminal as its standard input, output and error; a program that asks for
  // the window size sees 24 rows of 120 columns.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    // Opened after the chdir, so a relative path starts from options.cwd.
    if (!options.stdout_path.empty()) {
      const int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
      ::close(fd);
    }
    child();
    ::_exit(127);
  }
}

PtyChild::~PtyChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) ::close(master_);
}

// False means a timeout, an interruption or the end alike; callers look at closed_ to know the
// end.
bool PtyChild::read_some(int timeout_ms) {
  if (closed_) return false;
  pollfd p{master_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) {
    // EIO: every holder of the terminal's other end has closed it.
    if (n == 0 || errno != EINTR) closed_ = true;
    return false;
  }
  text_.append(buf, static_cast<std::size_t>(n));
  return true;
}

void PtyChild::type(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// On Linux the master end reports the settings it shares with the child's end, so echo turned off
// by the child shows here.
bool PtyChild::echoes() const {
  struct termios t {};
  return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

bool PtyChild::read_until(const std::function<bool(const std::string&)>& seen, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!seen(text_)) {
    if (closed_ || Clock::now() >= deadline) return seen(text_);
    read_some(std::min(remaining_ms(deadline), 200));
  }
  return true;
}

// Drains before waiting, since a child blocked on a full terminal would not exit; both loops share
// one deadline.
int PtyChild::finish(int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!closed_ && Clock::now() < deadline) read_some(std::min(remaining_ms(deadline), 200));
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Keeps the destructor from signalling a process id that may have been reused.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    ::usleep(10000);
  }
}

bool has_frame(const std::string& terminal, const std::string& begins, bool rate, bool time_left) {
  const std::string start = "\r" + begins;
  for (std::size_t at = terminal.find(start); at != std::string::npos;
       at = terminal.find(start, at + 1)) {
    // A frame without its erase is unfinished, and no later one could be complete either.
    const std::size_t end = terminal.find("\x1b[K", at);
    if (end == std::string::npos) return false;
    const std::string frame = terminal.substr(at, end - at);
    const bool has_rate = frame.find("/s") != std::string::npos;
    const auto eta = frame.find("  nog ");
    // The colon must follow the "  nog " text, so one inside a label does not count as a time.
    const bool has_eta = eta != std::string::npos && frame.find(':', eta) != std::string::npos;
    if ((!rate || has_rate) && (!time_left || has_eta)) return true;
  }
  return false;
}

std::string without_status(const std::string& terminal) {
  std::string out;
  const std::string erase = "\r\x1b[K";
  for (std::size_t i = 0; i < terminal.size();) {
    if (terminal.compare(i, erase.size(), erase) == 0) {
      i += erase.size();
      // Back up to the line the status line was drawn under, at its column.
      if (terminal.compare(i, 3, "\x1b[A") == 0) {
        // A sequence such as "\x1b[A\x1b[9G" is skipped up to and including its G.
        const std::size_t g = terminal.find('G', i);
        i = g == std::string::npos ? terminal.size() : g + 1;
      }
      continue;
    }
    // In "\r\n" no letter follows the "\r", so line ends fall through to the next case.
    if (terminal[i] == '\r' && i + 1 < terminal.size() && terminal[i + 1] >= 'a' &&
        terminal[i + 1] <= 'z') {
      const std::size_t end = terminal.find("\x1b[K", i);
      if (end != std::string::npos) {
        i = end + 3;
        continue;
      }
    }
    if (terminal.compare(i, 2, "\r\n") == 0) {
      out += '\n';
      i += 2;
      continue;
    }
    out += terminal[i++];
  }
  return out;
}

}  // namespace vorbix::test
