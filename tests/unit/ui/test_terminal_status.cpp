// The live status line, seen from the terminal's other end: when there is
// one at all, what a frame shows, and that it is out of the way of every
// line the program writes and gone when the work ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "support/pty.hpp"
#include "support/testutil.hpp"
#include "ui/reporter.hpp"

namespace vorbix::ui {
namespace {

using test::PtyChild;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr const char* kErase = "\r\033[K";

// A one-way signal from the test to its child: the child waits in wait()
// until the test calls go().
struct Gate {
  int fds[2] = {-1, -1};
  Gate() { EXPECT_EQ(::pipe(fds), 0); }
  ~Gate() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void go() const { EXPECT_EQ(::write(fds[1], "g", 1), 1); }
  void wait() const {
    char c;
    if (::read(fds[0], &c, 1) != 1) ::_exit(99);
  }
};

// Runs `work` in a child on a terminal of its own (TERM=xterm) with a
// reporter that draws the status line there; the child exits with 0.
PtyChild with_status_line(const std::function<void(StdoutReporter&)>& work) {
  return PtyChild(
      [&] {
        const auto status = terminal_status(false);
        StdoutReporter out(status.get());
        work(out);
        return 0;
      },
      {.env = {{"TERM", "xterm"}}});
}

// Waits until the terminal has shown a frame as test::has_frame finds it.
testing::AssertionResult shows_frame(PtyChild& child, const std::string& begins, bool rate,
                                     bool time_left) {
  const auto seen = [&](const std::string& t) { return test::has_frame(t, begins, rate, time_left); };
  if (child.read_until(seen)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no frame \"" << begins << "\" in: " << child.text();
}

struct WhenCase {
  const char* name;
  bool quiet;
  std::optional<std::string> term;
  bool stderr_is_terminal;
  bool shown;
};

class TerminalStatusWhen : public ::testing::TestWithParam<WhenCase> {};

TEST_P(TerminalStatusWhen, OnlyOnATerminalThatMovesItsCursorAndWithoutQuiet) {
  const WhenCase& c = GetParam();
  PtyChild child(
      [&] {
        if (!c.stderr_is_terminal) {
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, STDERR_FILENO);
        }
        return terminal_status(c.quiet) ? 10 : 11;
      },
      {.env = {{"TERM", c.term}}});
  EXPECT_EQ(child.finish(), c.shown ? 10 : 11);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalStatusWhen,
    ::testing::Values(WhenCase{"terminal", false, "xterm", true, true},
                      WhenCase{"quiet", true, "xterm", true, false},
                      WhenCase{"dumb_terminal", false, "dumb", true, false},
                      WhenCase{"no_TERM", false, std::nullopt, true, false},
                      WhenCase{"stderr_not_a_terminal", false, "xterm", false, false}),
    test::CaseName());

// A frame with counts done and in all, the rate and the time left, under
// the step line; a line written meanwhile takes the frame's place and the
// frame comes back under it; the end of the work erases it.
TEST(TerminalStatus, ShowsCountsRateAndTimeLeftOutOfTheWayOfLinesAndErasesThemAtTheEnd) {
  const Gate more, done;
  PtyChild child = with_status_line([&](StdoutReporter& out) {
    out.step("Collecting file list from 'src'");
    {
      Task task = out.task("inventaris", "bestanden", true, 10, 4 * kMiB);
      task.add(3, 3 * kMiB / 2);
      more.wait();
      out.step("   a line meanwhile");
      task.add(1, 0);
      done.wait();
    }
    out.step("Done");
  });

  ASSERT_TRUE(shows_frame(child, "inventaris 3/10 bestanden  1.5 MB/4.0 MB  ", true, true));
  EXPECT_TRUE(child.text().starts_with("Collecting file list from 'src'\r\n\rinventaris"))
      << child.text();
  more.go();
  ASSERT_TRUE(shows_frame(child, "inventaris 4/10 bestanden", false, false));
  done.go();
  EXPECT_EQ(child.finish(), 0);
  const std::string& t = child.text();

  // The line written while a frame stood came after the frame was erased,
  // and the frame as it stood right after it.
  const std::string meanwhile = "   a line meanwhile\r\n";
  const auto line = t.find(meanwhile);
  ASSERT_NE(line, std::string::npos) << t;
  EXPECT_EQ(t.rfind(kErase, line), line - 4) << t;
  const std::string again = "\rinventaris 3/10 bestanden  1.5 MB";
  EXPECT_EQ(t.substr(line + meanwhile.size(), again.size()), again) << t;
  // The last frame is erased before the next line, which nothing follows.
  const auto last = t.rfind("Done\r\n");
  ASSERT_NE(last, std::string::npos) << t;
  EXPECT_EQ(t.rfind(kErase, last), last - 4) << t;
  EXPECT_EQ(last + 6, t.size()) << t;
}

// Within a plan the line stays up from one task to the next, with the time
// left of the whole plan, and goes when the plan does.
TEST(TerminalStatus, APlanKeepsTheLineUpBetweenItsTasksWithItsTimeLeft) {
  const Gate first_done, second, done;
  PtyChild child = with_status_line([&](StdoutReporter& out) {
    JobPlan plan = out.plan({{.name = "inpakken", .bytes = 4 * kMiB, .byte_cost = 1},
                             {.name = "versleutelen", .bytes = 4 * kMiB, .byte_cost = 1}});
    {
      Task task = out.task("inpakken", "", true, 0, 4 * kMiB);
      task.add(0, 2 * kMiB);
      first_done.wait();
      task.add(0, 2 * kMiB);
    }
    second.wait();
    {
      Task task = out.task("versleutelen", "", true, 0, 4 * kMiB);
      task.add(0, kMiB);
      done.wait();
    }
    plan.end();
    out.step("Klaar");
  });
  ASSERT_TRUE(shows_frame(child, "inpakken 2.0 MB/4.0 MB  ", true, true));
  first_done.go();
  // Between the tasks: the step that ended, and the time left.
  ASSERT_TRUE(shows_frame(child, "inpakken  nog ", false, true));
  EXPECT_EQ(child.text().find(kErase), std::string::npos) << child.text();
  second.go();
  ASSERT_TRUE(shows_frame(child, "versleutelen 1.0 MB/4.0 MB  ", true, true));
  done.go();
  EXPECT_EQ(child.finish(), 0);
  const std::string& t = child.text();
  // Erased once: when the plan went, before the next line.
  const auto erased = t.find(kErase);
  EXPECT_EQ(erased, t.rfind(kErase)) << t;
  EXPECT_EQ(t.substr(erased), std::string(kErase) + "Klaar\r\n") << t;
}

// Under a line left open on the same terminal (the chunk counter), the
// frame goes on the line below, and its erasing puts the cursor back where
// the counter left it.
TEST(TerminalStatus, DrawsBelowAnOpenLineAndReturnsToItsColumn) {
  const Gate done;
  PtyChild child = with_status_line([&](StdoutReporter& out) {
    out.progress("\r2 of 5MB  \b\b");
    {
      Task task = out.task("ontsleutelen", "", true, 0, 5 * kMiB);
      task.add(0, kMiB);
      done.wait();
    }
    out.progress("\r3 of 5MB  \b\b");
    out.progress("\n");
  });
  ASSERT_TRUE(shows_frame(child, "ontsleutelen 1.0 MB/5.0 MB", false, false));
  done.go();
  EXPECT_EQ(child.finish(), 0);
  const std::string& t = child.text();
  // The counter's line, then a frame on the next line at once (the terminal
  // turns "\n" into "\r\n"), at the end back up to column 9 (8 characters
  // written) before the counter goes on.
  EXPECT_TRUE(t.starts_with("\r2 of 5MB  \b\b\r\n\rontsleutelen ")) << t;
  EXPECT_TRUE(t.ends_with("\r\x1b[K\x1b[A\x1b[9G\r3 of 5MB  \b\b\r\n")) << t;
  EXPECT_EQ(test::without_status(t), "\r2 of 5MB  \b\b\n\r3 of 5MB  \b\b\n") << t;
}

}  // namespace
}  // namespace vorbix::ui
