// vorbix-bench-status-screen [--stdout FILE] [--every MS] -- PROGRAM [ARG...]
// Runs PROGRAM on a pseudo-terminal of 24 rows and 120 columns (standard
// output there too, or into FILE), plays what the terminal gets onto a
// screen and looks at it every MS milliseconds (50): whether its last line
// is the status line, and the time left it shows. Prints one line per
// sample ("t shown left line") and then the summary: the share of samples
// that show the status line, and the time left shown at 20 % of the run
// against the real time left then.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/vt_screen.hpp"
#include "ui/plan.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double t;
  bool shown;
  std::optional<double> left;
  std::string line;
};

// Whether `line` is a frame of the status line: it begins with a step's name.
bool is_status(const std::string& line) {
  namespace s = vorbix::ui::steps;
  for (const std::string_view name : {s::kCounting, s::kZipping, s::kSealing, s::kChecksum, s::kHashing,
                                      s::kOpening, s::kComparing, s::kReading, s::kChecking}) {
    if (line.starts_with(name) && (line.size() == name.size() || line[name.size()] == ' ')) return true;
  }
  // The labels of builds before the steps had Dutch names, to hold them
  // against.
  for (const std::string_view old : {"listing", "hashing", "counting", "zipping", "sealing", "checksum",
                                     "reading", "comparing"}) {
    if (line.starts_with(old) && (line.size() == old.size() || line[old.size()] == ' ')) return true;
  }
  return false;
}

// The seconds of "nog m:ss" or "nog h:mm:ss" in `line`.
std::optional<double> left_of(const std::string& line) {
  auto at = line.rfind("  nog ");
  if (at == std::string::npos) at = line.rfind("  ETA ");
  if (at == std::string::npos) return std::nullopt;
  double total = 0;
  std::string part;
  for (const char c : line.substr(at + 6) + ":") {
    if (c == ':') {
      if (part.empty()) return std::nullopt;
      total = total * 60 + std::atof(part.c_str());
      part.clear();
    } else if (c >= '0' && c <= '9') {
      part += c;
    } else {
      break;
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string stdout_file;
  int every_ms = 50;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stdout" && i + 1 < argc) {
      stdout_file = argv[++i];
    } else if (a == "--every" && i + 1 < argc) {
      every_ms = std::atoi(argv[++i]);
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc || every_ms <= 0) {
    std::fprintf(stderr, "usage: vorbix-bench-status-screen [--stdout FILE] [--every MS] -- PROGRAM [ARG...]\n");
    return 2;
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 120;
  int master = -1;
  const auto started = Clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setenv("TERM", "xterm", 1);
    if (!stdout_file.empty()) {
      const int fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
      ::close(fd);
    }
    ::execvp(argv[i], argv + i);
    ::_exit(127);
  }
  vorbix::test::VtScreen screen(size.ws_row, size.ws_col);
  std::vector<Sample> samples;
  auto next = started + std::chrono::milliseconds(every_ms);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    pollfd p{master, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, wait)));
    if (ready > 0) {
      const ssize_t n = ::read(master, buf.data(), buf.size());
      if (n <= 0) break;  // EIO: the program and its children have closed the terminal
      screen.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    const auto now = Clock::now();
    if (now >= next) {
      const std::string line = screen.last_line();
      samples.push_back({std::chrono::duration<double>(now - started).count(), is_status(line),
                         left_of(line), line});
      next += std::chrono::milliseconds(every_ms);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double end = std::chrono::duration<double>(Clock::now() - started).count();
  std::size_t shown = 0;
  for (const Sample& s : samples) {
    shown += s.shown ? 1 : 0;
    std::printf("%.3f %d %s %s\n", s.t, s.shown ? 1 : 0,
                s.left ? std::to_string(*s.left).c_str() : "-", s.line.c_str());
  }
  std::printf("run: %.2f s, exit %d\n", end, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::printf("samples: %zu, status line last: %zu (%.1f %%)\n", samples.size(), shown,
              samples.empty() ? 0.0 : 100.0 * static_cast<double>(shown) / static_cast<double>(samples.size()));
  // The time left shown nearest to 20 % of the run, against the real one.
  const Sample* at20 = nullptr;
  for (const Sample& s : samples) {
    if (s.left && (!at20 || std::abs(s.t - 0.2 * end) < std::abs(at20->t - 0.2 * end))) at20 = &s;
  }
  if (at20) {
    const double real = end - at20->t;
    std::printf("at %.2f s (%.0f %% of the run): shown %.0f s left, real %.2f s, off by %.0f %%\n",
                at20->t, 100.0 * at20->t / end, *at20->left, real, 100.0 * (*at20->left - real) / real);
  } else {
    std::printf("no time left shown\n");
  }
  return 0;
}
