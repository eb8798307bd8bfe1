// The live status line: one line on standard error, made anew by a thread
// of its own about ten times a second while work runs, from counts the
// engines keep in their meters (atomic, so counting costs them nothing
// more), and put back at once after every line that takes its place.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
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

struct Snapshot {
  std::uint64_t items, bytes, items_total, bytes_total;
};

Snapshot snapshot(const Meter& m) {
  return {m.items.load(std::memory_order_relaxed), m.bytes.load(std::memory_order_relaxed),
          m.items_total.load(std::memory_order_relaxed),
          m.bytes_total.load(std::memory_order_relaxed)};
}

// "inventaris 1200/5000 bestanden  1.2 GB/4.9 GB  210.0 MB/s"; compact:
// "inventaris 24%" (or the count done when no total is known).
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
  return out;
}

// A meter's counts as the one step of a plan of its own, for work that
// declared none: bytes when their total is known, else items.
std::optional<PlanStep> step_of_meter(const Meter& m) {
  const Snapshot s = snapshot(m);
  if (m.bytes_shown && s.bytes_total > 0) {
    return PlanStep{.name = m.label, .bytes = s.bytes_total, .byte_cost = 1};
  }
  if (s.items_total > 0) return PlanStep{.name = m.label, .items = s.items_total, .item_cost = 1};
  return std::nullopt;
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
    put(erase_bytes());
  }

  void begin(Meter& meter) override {
    std::lock_guard lock(mutex_);
    meters_.push_back(&meter);
    start_ticker();
    redraw_locked();
  }

  void end(Meter& meter) override {
    try {
      std::lock_guard lock(mutex_);
      if (plan_) {
        // Its counts stay with its step.
        if (const auto step = plan_->step_of(meter.label)) {
          const Snapshot s = snapshot(meter);
          Finished& f = finished_[*step];
          f.items += s.items;
          f.bytes += s.bytes;
          if (!f.started || meter.started < *f.started) f.started = meter.started;
        }
      }
      last_label_ = meter.label;
      std::erase(meters_, &meter);
      if (meter_solo_ == &meter) {
        meter_solo_ = nullptr;
        solo_.reset();
      }
      // The line goes with the last step it shows; within a plan it stays
      // up for the next one.
      if (active()) {
        redraw_locked();
      } else {
        put(erase_bytes());
      }
    } catch (const std::system_error&) {
    }
  }

  void output(std::string_view text, bool on_stderr,
              const std::function<void(std::string_view)>& write) override {
    std::lock_guard lock(mutex_);
    if (!(on_stderr || stdout_same_) || broken_) {
      write(text);
      return;
    }
    // Taken away, the text, and drawn again below it, as it last stood:
    // the terminal gets all of it at once.
    std::string out = erase_bytes();
    out += text;
    follow(text);
    if (active() && !line_.empty()) out += draw_bytes();
    write(out);
  }

  void declare(std::vector<PlanStep> steps) override {
    std::lock_guard lock(mutex_);
    finished_.assign(steps.size(), {});
    plan_.emplace(std::move(steps));
    start_ticker();
    redraw_locked();
  }

  void withdraw() noexcept override {
    try {
      std::lock_guard lock(mutex_);
      plan_.reset();
      finished_.clear();
      if (!active()) put(erase_bytes());
    } catch (const std::system_error&) {
    }
  }

 private:
  struct Finished {
    std::uint64_t items = 0, bytes = 0;
    std::optional<Clock::time_point> started;
  };

  bool active() const { return !meters_.empty() || plan_.has_value(); }

  void start_ticker() {
    if (ticker_.joinable() || broken_) return;
    try {
      ticker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the work runs without a status line.
      broken_ = true;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, kRedraw, [&] { return stopping_; });
      if (stopping_) break;
      redraw_locked();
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

  // The time left: of the plan, or of the newest meter that knows its
  // totals when no plan was declared.
  std::optional<double> time_left(Clock::time_point now) {
    if (plan_) {
      const auto& steps = plan_->steps();
      for (std::size_t i = 0; i < steps.size(); ++i) {
        Finished counts = finished_[i];
        for (const Meter* m : meters_) {
          if (plan_->step_of(m->label) != i) continue;
          const Snapshot s = snapshot(*m);
          counts.items += s.items;
          counts.bytes += s.bytes;
          if (!counts.started || m->started < *counts.started) counts.started = m->started;
        }
        if (counts.started) plan_->set(i, counts.items, counts.bytes, *counts.started);
      }
      return plan_->left(now);
    }
    for (auto it = meters_.rbegin(); it != meters_.rend(); ++it) {
      const Meter& m = **it;
      if (meter_solo_ != &m) {
        const auto step = step_of_meter(m);
        if (!step) continue;
        solo_.emplace(std::vector<PlanStep>{*step});
        meter_solo_ = &m;
      }
      const Snapshot s = snapshot(m);
      solo_->set(0, s.items, s.bytes, m.started);
      return solo_->left(now);
    }
    return std::nullopt;
  }

  // Makes the line anew from the counts and draws it.
  void redraw_locked() {
    if (!active() || broken_) return;
    const int columns = width();
    // The last column is left free: a line that fills it would wrap on
    // some terminals and could not be taken back with one carriage return.
    const auto room = static_cast<std::size_t>(std::max(columns - 1, 1));
    const auto now = Clock::now();
    std::string tail;
    if (const auto left = time_left(now)) tail = "  nog " + duration_text(*left);
    const std::size_t meters_room = room > tail.size() ? room - tail.size() : 0;
    // The newest meter (the step under way) first and in full; the others
    // after it, shortened from the oldest on as far as the width asks.
    const std::size_t n = meters_.size();
    std::string line;
    if (n == 0) {
      // Between the tasks of a plan: the step that ended last (its files
      // are being synced) or the plan's first.
      line = last_label_.empty() ? plan_->steps().front().name : last_label_;
    }
    for (std::size_t shortened = 0; shortened < n; ++shortened) {
      line.clear();
      for (std::size_t p = 0; p < n; ++p) {
        if (p > 0) line += " | ";
        line += render(*meters_[n - 1 - p], now, p >= n - shortened);
      }
      if (line.size() <= meters_room) break;
    }
    if (line.size() > meters_room) {
      // Cut at a character's start, not within its UTF-8 sequence.
      std::size_t cut = meters_room;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line.resize(cut);
    }
    line += tail;
    if (line.size() > room) line.resize(room);
    // A file name in a label must not move the cursor or change the terminal.
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    line_ = std::move(line);
    put(draw_bytes());
  }

  // The bytes that draw line_ and the state they leave.
  std::string draw_bytes() {
    std::string out;
    if (!drawn_ && column_ > 0) {
      // Below the open line, to come back to it before anything is written.
      out += '\n';
      below_ = true;
    }
    out += '\r';
    out += line_;
    out += "\033[K";
    drawn_ = true;
    return out;
  }

  // The bytes that take the line away, back to where the cursor was.
  std::string erase_bytes() {
    if (!drawn_) return {};
    std::string out = "\r\033[K";
    if (below_) {
      const int columns = width();
      out += fmt::format("\033[A\033[{}G", column_ % static_cast<std::size_t>(columns) + 1);
    }
    drawn_ = false;
    below_ = false;
    return out;
  }

  void put(std::string_view text) {
    while (!text.empty() && !broken_) {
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
  std::optional<Estimator> plan_;
  std::vector<Finished> finished_;  // the counts of each step's ended tasks
  std::optional<Estimator> solo_;   // without a plan: of meter_solo_
  const Meter* meter_solo_ = nullptr;
  std::string last_label_;  // of the meter that ended last
  std::string line_;        // as last made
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
