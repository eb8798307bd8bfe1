// What the work tells while it runs. Every module that has something to say
// (a step begun, a folder archived, a file left out, a chunk opened) says it
// to a Reporter handed in by its caller; only the reporters themselves touch
// stdout and stderr. The commands hand in a StdoutReporter, work that runs
// beside other work a BufferReporter whose pieces come out later in their
// turn, the window its own reporter or a NullReporter.
//
// Long work also keeps counts (files and bytes done) in a Task it takes from
// its reporter. A reporter made for a terminal hands the counts to a Status,
// which shows them as one live line on standard error; any other reporter
// hands out inert tasks, and the engines never ask which kind they got.
// A command that knows its long steps beforehand declares them as a plan
// (ui/plan.hpp), which the tasks feed: the line then gives the time left of
// the whole command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/plan.hpp"

namespace vorbix::ui {

// The counts of one piece of long work, written by the engine from any of
// its threads and read by the status while they change.
struct Meter {
  std::string label;  // what is done, a step's name first: "inventaris"
  std::string unit;   // what `items` counts ("files"); empty: items are not shown
  bool bytes_shown = true;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> items{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> items_total{0};  // 0: not known
  std::atomic<std::uint64_t> bytes_total{0};  // 0: not known
};

// Where the meters of running work are shown while it runs.
class Status {
 public:
  Status() = default;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  virtual ~Status() = default;

  // A meter is shown from begin() until end(); it lives at least that long.
  virtual void begin(Meter& meter) = 0;
  virtual void end(Meter& meter) = 0;
  // Calls `write` once, with the bytes that put `text` on standard output
  // (`on_stderr` false) or standard error with the status line out of its
  // way: where the stream is the status line's terminal, the line is taken
  // away before `text` and drawn again after it, in the same bytes.
  virtual void output(std::string_view text, bool on_stderr,
                      const std::function<void(std::string_view)>& write) = 0;
  // The long steps of the whole command, from declare() until withdraw();
  // the line shows their time left and stays up between their tasks.
  virtual void declare(std::vector<PlanStep> steps) = 0;
  virtual void withdraw() noexcept = 0;
};

// A declared plan; withdrawn when it goes.
class JobPlan {
 public:
  JobPlan() = default;
  JobPlan(Status& status, std::vector<PlanStep> steps);
  JobPlan(JobPlan&& other) noexcept : status_(std::exchange(other.status_, nullptr)) {}
  JobPlan& operator=(JobPlan&& other) noexcept;
  ~JobPlan() { end(); }
  void end() noexcept;

 private:
  Status* status_ = nullptr;
};

// The handle an engine counts its work through; an inert one (no status)
// costs a test of a pointer per count. Ends its meter when it goes.
class Task {
 public:
  Task() = default;
  Task(Status& status, std::string label, std::string unit, bool bytes_shown,
       std::uint64_t items_total, std::uint64_t bytes_total);
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  ~Task() { end(); }

  // `items` more things done and `bytes` more bytes of them; any thread.
  void add(std::uint64_t items, std::uint64_t bytes) noexcept {
    if (!meter_) return;
    if (items != 0) meter_->items.fetch_add(items, std::memory_order_relaxed);
    if (bytes != 0) meter_->bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // The totals, once they are known (0: not known).
  void set_totals(std::uint64_t items_total, std::uint64_t bytes_total) noexcept {
    if (!meter_) return;
    meter_->items_total.store(items_total, std::memory_order_relaxed);
    meter_->bytes_total.store(bytes_total, std::memory_order_relaxed);
  }
  // Takes the meter off the status line.
  void end() noexcept;

 private:
  Status* status_ = nullptr;
  std::unique_ptr<Meter> meter_;
};

class Reporter {
 public:
  // What a piece of text is; a reporter may show each kind its own way
  // (the window shows steps in its status line and progress in a bar).
  enum class Kind {
    kStep,      // a stage of the work, a whole line: "Zipping files in '…'"
    kItem,      // one thing handled within a stage: "   Adding directory: src"
    kSkip,      // something left out, a whole line: "Skipping '…': …"
    kProgress,  // a counter that the next one overwrites: "\r3 of 10MB  \b\b"
    kText,      // part of a line, as it stands: a check's name, then its outcome
    kMarker,    // a sign on the error stream: "*" where the input ran short
  };

  Reporter() = default;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  virtual ~Reporter() = default;

  // Lines are given without their newline; the reporter ends them.
  void step(std::string_view line) { put(Kind::kStep, line, true); }
  void item(std::string_view line) { put(Kind::kItem, line, true); }
  void skip(std::string_view line) { put(Kind::kSkip, line, true); }
  // Text is given as it is written, newlines and control characters included.
  void progress(std::string_view text) { put(Kind::kProgress, text, false); }
  void text(std::string_view text) { put(Kind::kText, text, false); }
  void marker(std::string_view text) { put(Kind::kMarker, text, false); }

  // A piece as it stands (a line with its newline), for reporters that hand
  // on what another one kept.
  void write_piece(Kind kind, std::string_view text) { write(kind, text); }

  // Hands on what was written so far and fails with the system's error when
  // it could not be (a full disk behind stdout); for callers that must not
  // go on after a lost line.
  virtual void flush() {}

  // Counts for a piece of long work that `label` names ("inpakken", a
  // step's name of ui/plan.hpp first), shown while the task lives when this
  // reporter has a status; `unit` names its items ("bestanden"; empty: none
  // shown), `bytes_shown` whether its bytes are shown; a total of 0 is one
  // not known (without a plan: no estimate of the time left).
  Task task(std::string label, std::string unit, bool bytes_shown = true,
            std::uint64_t items_total = 0, std::uint64_t bytes_total = 0) {
    if (!status_) return {};
    return Task(*status_, std::move(label), std::move(unit), bytes_shown, items_total, bytes_total);
  }
  // Declares the long steps still to come, for the time left of them all;
  // withdrawn when the handle goes (inert without a status).
  JobPlan plan(std::vector<PlanStep> steps) {
    if (!status_ || steps.empty()) return {};
    return JobPlan(*status_, std::move(steps));
  }
  // The status that shows this reporter's tasks (none: they are inert). A
  // reporter that keeps lines of work running beside another is given the
  // status of the one it hands them on to.
  void attach(Status* status) { status_ = status; }
  Status* status() const { return status_; }

 protected:
  // `text` is the whole piece as written, a line's newline included.
  virtual void write(Kind kind, std::string_view text) = 0;

 private:
  void put(Kind kind, std::string_view text, bool line);
  Status* status_ = nullptr;
};

// Writes to stdout, markers to stderr, each piece at once (flushed), so that
// lines and markers keep their order on a terminal; with a status, the live
// line is kept out of their way.
// Text from outside in the lines (not the counter's own control characters)
// is shown escaped on a terminal (ui/terminal_text.hpp), as it is elsewhere.
class StdoutReporter final : public Reporter {
 public:
  explicit StdoutReporter(Status* status = nullptr);
  void flush() override;

 protected:
  void write(Kind kind, std::string_view text) override;

 private:
  int lost_errno_ = 0;  // why the first line since the last flush() was lost
  bool escape_out_;     // stdout, stderr: a terminal
  bool escape_err_;
};

// Keeps every piece in order until it is handed on with replay().
class BufferReporter final : public Reporter {
 public:
  // Writes the pieces kept so far to `to`, in order, and forgets them.
  void replay(Reporter& to);
  // The text of the pieces kept so far, kinds aside.
  std::string contents() const;
  bool empty() const { return pieces_.empty(); }

 protected:
  void write(Kind kind, std::string_view text) override;

 private:
  std::vector<std::pair<Kind, std::string>> pieces_;
};

// Keeps every piece in order, like a BufferReporter, until release(); from
// then on hands each piece straight on. For work beside other work whose
// lines may come out once the other's are out: written on one thread,
// released from another.
class HoldingReporter final : public Reporter {
 public:
  // Writes the pieces kept so far to `to` and passes the later ones on.
  void release(Reporter& to);
  void flush() override;

 protected:
  void write(Kind kind, std::string_view text) override;

 private:
  std::mutex mutex_;
  std::vector<std::pair<Kind, std::string>> pieces_;
  Reporter* to_ = nullptr;
};

// Forgets everything: for work whose caller shows nothing of its course.
class NullReporter final : public Reporter {
 protected:
  void write(Kind, std::string_view) override {}
};

// Passes each piece on to another reporter; a base for reporters that look
// at the pieces on their way (a progress bar fed by the counter).
class ForwardingReporter : public Reporter {
 public:
  explicit ForwardingReporter(Reporter& to) : to_(to) { attach(to.status()); }
  void flush() override { to_.flush(); }

 protected:
  void write(Kind kind, std::string_view text) override;
  Reporter& to_;
};

// The live status line on standard error, for a run whose standard error is
// a terminal that understands cursor movement, unless `quiet` (-q) asks for
// none; nothing otherwise. It is drawn as soon as work begins and redrawn
// about ten times a second; a line written to the same terminal takes its
// place and it is drawn again at once below that line, so that it stays in
// sight until the work (or the plan) it shows ends, when it is erased.
// Standard output that is not its terminal never gets any of it.
std::unique_ptr<Status> terminal_status(bool quiet);

}  // namespace vorbix::ui
