// What the work tells: kept in order with its kinds until replayed, and a
// line lost on its way to a full stdout reported at the next flush.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pty.hpp"
#include "support/testutil.hpp"
#include "ui/reporter.hpp"

namespace vorbix::ui {
namespace {

using Kind = Reporter::Kind;

// Notes every piece with its kind.
class Recorder final : public Reporter {
 public:
  std::vector<std::pair<Kind, std::string>> pieces;

 protected:
  void write(Kind kind, std::string_view text) override { pieces.emplace_back(kind, std::string(text)); }
};

TEST(BufferReporter, ReplaysEachPieceWithItsKindInOrderOnce) {
  BufferReporter held;
  held.step("Zipping files in 'a.zip'");
  held.item("   Adding directory: src");
  held.progress("\r1 of 2MB  \b\b");
  held.marker("*");
  held.skip("Skipping 'x': not a file or directory");
  held.text("Checksum");
  EXPECT_EQ(held.contents(),
            "Zipping files in 'a.zip'\n   Adding directory: src\n\r1 of 2MB  \b\b*"
            "Skipping 'x': not a file or directory\nChecksum");

  Recorder to;
  held.replay(to);
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::kStep, "Zipping files in 'a.zip'\n"},
      {Kind::kItem, "   Adding directory: src\n"},
      {Kind::kProgress, "\r1 of 2MB  \b\b"},
      {Kind::kMarker, "*"},
      {Kind::kSkip, "Skipping 'x': not a file or directory\n"},
      {Kind::kText, "Checksum"},
  };
  EXPECT_EQ(to.pieces, expected);
  EXPECT_TRUE(held.empty());
  held.replay(to);
  EXPECT_EQ(to.pieces.size(), expected.size());
}

// Each line goes out at once, so a full disk behind stdout loses it then;
// the next flush() says so, and only once.
TEST(StdoutReporter, ALostLineFailsTheNextFlush) {
  EXPECT_EXIT(
      {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) std::_Exit(2);
        StdoutReporter out;
        out.step("Ontsleutel depotobject uit aanmeldbericht a.json");
        std::string error;
        try {
          out.flush();
        } catch (const std::exception& e) {
          error = e.what();
        }
        std::fprintf(stderr, "first flush: %s\n", error.c_str());
        if (error != "No space left on device") std::_Exit(3);
        std::clearerr(stdout);
        try {
          out.flush();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "second flush: %s\n", e.what());
          std::_Exit(4);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Lines carry text from outside (a file name read from an archive, the
// service's words): on a terminal their control characters are shown as
// escapes, on standard error as on standard output; the counter's own
// carriage return and backspaces still move the cursor. Standard output to
// a file gets the lines exactly as written.
TEST(StdoutReporter, EscapesOutsideTextOnATerminalOnly) {
  const std::string name = "a\x1b]0;titel\x07" "b\xe2\x80\xae" "c";
  const std::string shown = "a\\x1b]0;titel\\x07b\\u202ec";
  const std::string counter = "\r3 of 10MB  \b\b";
  const auto work = [&] {
    StdoutReporter out;
    out.item("   Adding: " + name);
    out.progress(counter);
    out.marker("*" + name + "\n");
    out.step("klaar");
    out.flush();
    return 0;
  };
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "stdout to a file" : "stdout on the terminal");
    test::TempDir dir;
    const std::string file = to_file ? dir / "out.txt" : "";
    test::PtyChild child(work, {.stdout_path = file});
    ASSERT_EQ(child.finish(), 0) << child.text();
    const std::string terminal = child.text();
    EXPECT_NE(terminal.find("*" + shown), std::string::npos) << terminal;
    const std::string out = to_file ? test::read_file(file) : terminal;
    if (to_file) {
      EXPECT_EQ(out, "   Adding: " + name + "\n" + counter + "klaar\n");
    } else {
      EXPECT_NE(out.find("   Adding: " + shown), std::string::npos) << out;
      EXPECT_NE(out.find(counter), std::string::npos) << out;
    }
    EXPECT_EQ(terminal.find("\x1b]0;"), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("\xe2\x80\xae"), std::string::npos) << terminal;
  }
}

}  // namespace
}  // namespace vorbix::ui
