// What the work tells while it runs. Every module that has something to say
// (a step begun, a folder archived, a file left out, a chunk opened) says it
// to a Reporter handed in by its caller; only the reporters themselves touch
// stdout and stderr. The commands hand in a StdoutReporter, work that runs
// beside other work a BufferReporter whose pieces come out later in their
// turn, the window its own reporter or a NullReporter.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbix::ui {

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

 protected:
  // `text` is the whole piece as written, a line's newline included.
  virtual void write(Kind kind, std::string_view text) = 0;

 private:
  void put(Kind kind, std::string_view text, bool line);
};

// Writes to stdout, markers to stderr, each piece at once (flushed), so that
// lines and markers keep their order on a terminal.
class StdoutReporter final : public Reporter {
 public:
  void flush() override;

 protected:
  void write(Kind kind, std::string_view text) override;

 private:
  int lost_errno_ = 0;  // why the first line since the last flush() was lost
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

// Forgets everything: for work whose caller shows nothing of its course.
class NullReporter final : public Reporter {
 protected:
  void write(Kind, std::string_view) override {}
};

// Passes each piece on to another reporter; a base for reporters that look
// at the pieces on their way (a progress bar fed by the counter).
class ForwardingReporter : public Reporter {
 public:
  explicit ForwardingReporter(Reporter& to) : to_(to) {}
  void flush() override { to_.flush(); }

 protected:
  void write(Kind kind, std::string_view text) override;
  Reporter& to_;
};

}  // namespace vorbix::ui
