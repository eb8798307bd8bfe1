// The live status line: one line on standard error, redrawn by a thread of
// its own about ten times a second while work runs, from counts the engines
// keep in their meters (atomic, so counting costs them nothing more).
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ui/reporter.hpp"

namespace vorbix::ui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedraw = std::chrono::milliseconds(100);
// A rate over less time than this says little.
constexpr double kFirstRate = 0.5;

std::string bytes_text(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024.0;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

std::string duration_text(double seconds) {
  const auto whole = static_cast<unsigned long long>(std::min(seconds, 359999.0) + 0.5);
  if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

struct Snapshot {
  std::uint64_t items, bytes, items_total, bytes_total;
};

Snapshot snapshot(const Meter& m) {
  return {m.items.load(std::memory_order_relaxed), m.bytes.load(std::memory_order_relaxed),
          m.items_total.load(std::memory_order_relaxed),
          m.bytes_total.load(std::memory_order_relaxed)};
}

// "hashing 1200/5000 files  1.2 GB/4.9 GB  210.0 MB/s  ETA 0:18"; compact:
// "hashing 24%" (or the count done when no total is known).
std::string render(const Meter& m, Clock::time_point now, bool compact) {
  const Snapshot s = snapshot(m);
  const bool items_shown = !m.unit.empty();
  const double elapsed = std::chrono::duration<double>(now - m.started).count();
  if (compact) {
    if (m.bytes_shown && s.bytes_total > 0) {
      return fmt::format("{} {}%", m.label, std::min<std::uint64_t>(100, s.bytes * 100 / s.bytes_total));
    }
    if (items_shown && s.items_total > 0) {
      return fmt::format("{} {}%", m.label, std::min<std::uint64_t>(100, s.items * 100 / s.items_total));
    }
    if (items_shown) return fmt::format("{} {} {}", m.label, s.items, m.unit);
    return fmt::format("{} {}", m.label, bytes_text(static_cast<double>(s.bytes)));
  }
  std::string out = m.label;
  if (items_shown) {
    out += s.items_total > 0 ? fmt::format(" {}/{} {}", s.items, s.items_total, m.unit)
                             : fmt::format(" {} {}", s.items, m.unit);
  }
  if (m.bytes_shown) {
    out += items_shown ? "  " : " ";
    out += s.bytes_total > 0 ? fmt::format("{}/{}", bytes_text(static_cast<double>(s.bytes)),
                                           bytes_text(static_cast<double>(s.bytes_total)))
                             : bytes_text(static_cast<double>(s.bytes));
  }
  if (elapsed < kFirstRate) return out;
  if (m.bytes_shown) {
    out += fmt::format("  {}/s", bytes_text(static_cast<double>(s.bytes) / elapsed));
  } else if (items_shown) {
    out += fmt::format("  {:.0f} {}/s", static_cast<double>(s.items) / elapsed, m.unit);
  }
  // The time left, from the bytes when their total is known, else from the
  // items; at the rate so far.
  double left = -1;
  if (m.bytes_shown && s.bytes_total > 0 && s.bytes > 0) {
    left = static_cast<double>(s.bytes_total - std::min(s.bytes, s.bytes_total)) * elapsed /
           static_cast<double>(s.bytes);
  } else if (s.items_total > 0 && s.items > 0) {
    left = static_cast<double>(s.items_total - std::min(s.items, s.items_total)) * elapsed /
           static_cast<double>(s.items);
  }
  if (left >= 0) out += fmt::format("  ETA {}", duration_text(left));
  return out;
}

class TerminalStatus final : public Status {
 public:
  TerminalStatus(int fd, bool stdout_same) : fd_(fd), stdout_same_(stdout_same) {}

  ~TerminalStatus() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    erase_locked();
  }

  void begin(Meter& meter) override {
    std::lock_guard lock(mutex_);
    meters_.push_back(&meter);
    if (!ticker_.joinable() && !broken_) {
      try {
        ticker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the work runs without a status line.
        broken_ = true;
      }
    }
  }

  void end(Meter& meter) override {
    try {
      std::lock_guard lock(mutex_);
      std::erase(meters_, &meter);
      // The line goes with the step; what else runs is drawn again at the
      // next turn.
      erase_locked();
    } catch (const std::system_error&) {
    }
  }

  void output(std::string_view text, bool on_stderr, const std::function<void()>& write) override {
    std::lock_guard lock(mutex_);
    erase_locked();
    write();
    if (on_stderr || stdout_same_) follow(text);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, kRedraw, [&] { return stopping_; });
      if (stopping_) break;
      draw_locked();
    }
  }

  // Keeps the column the terminal's cursor is at after `text` (the status
  // line is drawn below a line left open, such as the chunk counter's).
  void follow(std::string_view text) {
    for (const char c : text) {
      if (c == '\n' || c == '\r') {
        column_ = 0;
      } else if (c == '\b') {
        if (column_ > 0) --column_;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }

  int width() const {
    winsize ws{};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }

  void draw_locked() {
    if (meters_.empty() || broken_) return;
    const int columns = width();
    // The last column is left free: a line that fills it would wrap on
    // some terminals and could not be taken back with one carriage return.
    const auto room = static_cast<std::size_t>(std::max(columns - 1, 1));
    const auto now = Clock::now();
    // The newest meter (the step under way) first and in full; the others
    // after it, shortened from the oldest on as far as the width asks.
    const std::size_t n = meters_.size();
    std::string line;
    for (std::size_t shortened = 0; shortened < n; ++shortened) {
      line.clear();
      for (std::size_t p = 0; p < n; ++p) {
        if (p > 0) line += " | ";
        line += render(*meters_[n - 1 - p], now, p >= n - shortened);
      }
      if (line.size() <= room) break;
    }
    if (line.size() > room) {
      // Cut at a character's start, not within its UTF-8 sequence.
      std::size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line.resize(cut);
    }
    // A file name in a label must not move the cursor or change the terminal.
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    std::string out;
    if (!drawn_ && column_ > 0) {
      // Below the open line, to come back to it before anything is written.
      out += '\n';
      below_ = true;
    }
    out += '\r';
    out += line;
    out += "\033[K";
    put(out);
    drawn_ = true;
  }

  void erase_locked() {
    if (!drawn_) return;
    std::string out = "\r\033[K";
    if (below_) {
      const int columns = width();
      out += fmt::format("\033[A\033[{}G", column_ % static_cast<std::size_t>(columns) + 1);
    }
    put(out);
    drawn_ = false;
    below_ = false;
  }

  void put(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The terminal is gone: nothing more is drawn.
        broken_ = true;
        drawn_ = false;
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const int fd_;
  const bool stdout_same_;  // standard output is the same terminal
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
  std::vector<Meter*> meters_;  // in the order they began
  bool stopping_ = false;
  bool broken_ = false;
  bool drawn_ = false;  // a status line is on the screen
  bool below_ = false;  // it was drawn on a line of its own below an open line
  std::size_t column_ = 0;
};

bool same_terminal(int a, int b) {
  struct stat sa{}, sb{};
  return ::isatty(a) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

}  // namespace

std::unique_ptr<Status> terminal_status(bool quiet) {
  if (quiet || ::isatty(STDERR_FILENO) != 1) return nullptr;
  // A terminal that cannot move its cursor shows each redraw as new text.
  const char* term = std::getenv("TERM");
  if (!term || *term == '\0' || std::string_view(term) == "dumb") return nullptr;
  return std::make_unique<TerminalStatus>(STDERR_FILENO, same_terminal(STDOUT_FILENO, STDERR_FILENO));
}

}  // namespace vorbix::ui
