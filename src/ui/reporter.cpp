/*
 * Carries pieces of text from the work to their outlet and ties running counts to a status line.
 * Lines and loose text pass through put() into a reporter's own write(), which prints them, keeps
 * them or hands them on with write_piece(). Task and JobPlan are move-only handles that take back
 * what they registered with the Status when they end. A failed write to stdout does not stop the
 * work; it is remembered until flush() throws it.
 */
#include "ui/reporter.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "ui/terminal_text.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vorbix::ui {

void Reporter::put(Kind kind, std::string_view text, bool line) {
  if (!line) {
    write(kind, text);
    return;
  }
  // Text and newline travel as one piece, so a reporter that keeps or forwards pieces cannot part
  // a line from its end.
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  write(kind, whole);
}

Task::Task(Status& status, std::string label, std::string unit, bool bytes_shown,
           std::uint64_t items_total, std::uint64_t bytes_total)
    : status_(&status), meter_(std::make_unique<Meter>()) {
  meter_->label = std::move(label);
  meter_->unit = std::move(unit);
  meter_->bytes_shown = bytes_shown;
  meter_->items_total = items_total;
  meter_->bytes_total = bytes_total;
  // Registered last, since the status may read the meter at once; it sits on the heap, so its
  // address survives a move of the Task.
  status_->begin(*meter_);
}

Task::Task(Task&& other) noexcept
    : status_(std::exchange(other.status_, nullptr)), meter_(std::move(other.meter_)) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    end();
    status_ = std::exchange(other.status_, nullptr);
    meter_ = std::move(other.meter_);
  }
  return *this;
}

void Task::end() noexcept {
  // The status holds a plain pointer, so the meter leaves it before being freed. Without a meter
  // (moved from, or already ended) nothing happens.
  if (meter_) status_->end(*meter_);
  meter_.reset();
  status_ = nullptr;
}

JobPlan::JobPlan(Status& status, std::vector<PlanStep> steps) : status_(&status) {
  status_->declare(std::move(steps));
}

JobPlan& JobPlan::operator=(JobPlan&& other) noexcept {
  if (this != &other) {
    end();
    status_ = std::exchange(other.status_, nullptr);
  }
  return *this;
}

void JobPlan::end() noexcept {
  if (status_) status_->withdraw();
  status_ = nullptr;
}

StdoutReporter::StdoutReporter(Status* status)
    : escape_out_(escapes_controls(stdout)), escape_err_(escapes_controls(stderr)) {
  attach(status);
}

void StdoutReporter::write(Kind kind, std::string_view raw) {
  std::FILE* to = kind == Kind::kMarker ? stderr : stdout;
  // Lines may carry text from outside (names read from files, the service's
  // words); the counter's carriage returns and backspaces are our own.
  std::string escaped;
  std::string_view text = raw;
  if (kind != Kind::kProgress && (to == stdout ? escape_out_ : escape_err_) &&
      util::has_terminal_controls(raw)) {
    escaped = util::visible_controls(raw);
    text = escaped;
  }
  const auto put_out = [&](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), to);
    if (std::fflush(to) != 0 && to == stdout && lost_errno_ == 0) lost_errno_ = errno;
  };
  Status* shown = status();
  if (!shown) {
    put_out(text);
    return;
  }
  // With a status line, the bytes go to the terminal in one write, so that
  // the terminal never shows the line taken away without its return.
  shown->output(text, to == stderr, [&](std::string_view bytes) {
    // Bytes still in stdio's buffer go first, because the write below bypasses it.
    if (std::fflush(to) != 0 && to == stdout && lost_errno_ == 0) lost_errno_ = errno;
    const int fd = to == stdout ? STDOUT_FILENO : STDERR_FILENO;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of 0 bytes sets no errno, so EIO stands in; an earlier error is kept.
        if (to == stdout && lost_errno_ == 0) lost_errno_ = n < 0 ? errno : EIO;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  });
}

void StdoutReporter::flush() {
  // A line lost on its way (each is flushed at once) counts as much as one
  // still waiting in the buffer.
  const int lost = lost_errno_;
  // Cleared before either throw, so one loss is not reported twice.
  lost_errno_ = 0;
  if (std::fflush(stdout) != 0) throw_last_os_error();
  if (lost != 0) {
    errno = lost;
    throw_last_os_error();
  }
}

void BufferReporter::write(Kind kind, std::string_view text) {
  pieces_.emplace_back(kind, std::string(text));
}

void BufferReporter::replay(Reporter& to) {
  // Taken out before the loop, so a piece written here meanwhile starts a new list instead of
  // changing the one being walked.
  auto pieces = std::move(pieces_);
  pieces_.clear();
  for (const auto& [kind, text] : pieces) to.write_piece(kind, text);
}

std::string BufferReporter::contents() const {
  std::string all;
  for (const auto& piece : pieces_) all += piece.second;
  return all;
}

void HoldingReporter::write(Kind kind, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (to_) {
    to_->write_piece(kind, text);
  } else {
    pieces_.emplace_back(kind, std::string(text));
  }
}

void HoldingReporter::release(Reporter& to) {
  // Held through the whole replay: a piece written meanwhile on another thread waits and comes out
  // after the kept ones. `to` must outlive the later writes.
  std::lock_guard lock(mutex_);
  for (const auto& [kind, text] : pieces_) to.write_piece(kind, text);
  pieces_.clear();
  to_ = &to;
}

void HoldingReporter::flush() {
  std::lock_guard lock(mutex_);
  // Before release() there is nowhere to flush to, and the pieces stay kept.
  if (to_) to_->flush();
}

void ForwardingReporter::write(Kind kind, std::string_view text) { to_.write_piece(kind, text); }

}  // namespace vorbix::ui
