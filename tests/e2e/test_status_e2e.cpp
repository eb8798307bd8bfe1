// The live status line of the built program on a pseudo-terminal: shown on
// standard error while a step runs, erased when it ends, and never part of
// what standard output gets, whether that is a file or the same terminal;
// and on the screen a person sees, the last line while make runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/e2e.hpp"
#include "support/pty.hpp"
#include "support/testutil.hpp"
#include "support/vt_screen.hpp"

namespace vorbix::test {
namespace {

constexpr int kRecords = 2000;

// The CSV inventory of `count` files whose lines begin at `from`.
std::string csv_lines(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    out += fmt::format("proj,sub/file{:05}.txt,{},{:032x}\n", i, i * 7, i);
  }
  return out;
}

// Opens the FIFO at `path` for writing once its reader has opened it (a
// reader that failed first never comes: then -1 after a generous wait).
int open_writer(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);  // blocking writes from here on
      return fd;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

struct Case {
  const char* name;
  bool stdout_on_terminal;
};

class StatusLine : public ::testing::TestWithParam<Case> {};

// diff reads its new side from a FIFO, which holds the reading up until the
// test has seen the status line with the records and bytes read and the
// rate (no total: a pipe's size is not known, so no time left either).
TEST_P(StatusLine, ShowsTheReadingOfASideOnStandardErrorAndErasesIt) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string header = "folder,file,size,hash\n";
  const std::string all = header + csv_lines(0, kRecords);
  write_file(dir / "old.csv", all);
  ASSERT_EQ(::mkfifo((dir / "new.csv").c_str(), 0600), 0);

  PtyChild child({VORBIX_BIN, "diff", "old.csv", "new.csv"},
                 {.stdout_path = c.stdout_on_terminal ? "" : dir / "stdout",
                  .env = {{"TERM", "xterm"}, {"VORBIX_HOST", std::nullopt}},
                  .cwd = dir.path()});
  const int fifo = open_writer(dir / "new.csv");
  ASSERT_GE(fifo, 0) << child.text();
  const std::string first = header + csv_lines(0, kRecords / 2);
  write_all(fifo, first);
  const std::string frame = fmt::format("lezen new.csv {} records  {:.1f} KB  ", kRecords / 2,
                                        static_cast<double>(first.size()) / 1024.0);
  EXPECT_TRUE(child.read_until([&](const std::string& t) {
    return has_frame(t, frame, true, false);
  })) << child.text();
  write_all(fifo, csv_lines(kRecords / 2, kRecords / 2));
  ::close(fifo);
  ASSERT_EQ(child.finish(), 0) << child.text();

  // The same run with nothing but pipes.
  const std::string plain_fifo = dir / "plain.csv";
  write_file(plain_fifo, all);
  const RunResult piped = vorbix({"diff", "old.csv", "plain.csv"}, dir.path());
  ASSERT_EQ(piped.status, 0) << piped.err;
  std::string expected = after_header(piped.out);
  const auto named = expected.find("plain.csv");
  ASSERT_NE(named, std::string::npos) << expected;
  expected.replace(named, 9, "new.csv");

  const std::string& t = child.text();
  if (c.stdout_on_terminal) {
    EXPECT_EQ(after_header(without_status(t)), expected) << t;
  } else {
    // The terminal got the status line alone, erased at the end; standard
    // output none of it.
    EXPECT_TRUE(t.starts_with("\r")) << t;
    EXPECT_TRUE(t.ends_with("\r\x1b[K")) << t;
    EXPECT_EQ(without_status(t), "") << t;
    const std::string out = read_file(dir / "stdout");
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(after_header(out), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusLine,
                         ::testing::Values(Case{"stdout_to_a_file", false},
                                           Case{"stdout_on_the_same_terminal", true}),
                         test::CaseName());

// -q and TERM=dumb: a terminal gets the program's lines and nothing else.
TEST(StatusLine, QuietOrADumbTerminalGetsNone) {
  struct Off {
    const char* name;
    std::vector<std::string> args;
    const char* term;
  };
  for (const Off& off : {Off{"-q", {"-q"}, "xterm"}, Off{"TERM=dumb", {}, "dumb"}}) {
    TempDir dir;
    test::make_dirs(dir / "tree/sub");
    for (int i = 0; i < 200; ++i) write_file(dir / fmt::format("tree/sub/f{}", i), pseudo_random(4096));
    std::vector<std::string> argv{VORBIX_BIN};
    argv.insert(argv.end(), off.args.begin(), off.args.end());
    argv.insert(argv.end(), {"fingerprint", "tree"});
    PtyChild child(argv, {.env = {{"TERM", off.term}, {"VORBIX_HOST", std::nullopt}},
                          .cwd = dir.path()});
    ASSERT_EQ(child.finish(), 0) << off.name << child.text();
    EXPECT_EQ(child.text().find('\x1b'), std::string::npos) << off.name << child.text();
    EXPECT_NE(child.text().find("Done\r\n"), std::string::npos) << off.name << child.text();
  }
}

// vorbix-depot on a free loopback port with a notary key of the test's own,
// stopped when it goes.
class Depot {
 public:
  explicit Depot(const TempDir& dir)
      : keys_(sh("openssl genrsa -out notary.key 2048 2>/dev/null && openssl rsa -in notary.key "
                 "-pubout -out notary.pub 2>/dev/null && mkdir -p store",
                 {.cwd = dir.path()})),
        process_({VORBIX_DEPOT_BIN, "--notary-key", dir / "notary.pub", "--certificate", "C-1",
                  "--licensor-key", dir / "notary.pub", "--storage", dir / "store", "--port", "0"}) {
    const std::string line = process_.read_line();
    const std::string marker = "vorbix-depot listening on ";
    if (keys_.status != 0 || !line.starts_with(marker)) {
      throw std::runtime_error("vorbix-depot did not start: " + keys_.err + line);
    }
    url_ = line.substr(marker.size());
  }
  const std::string& url() const { return url_; }

 private:
  RunResult keys_;
  Process process_;
  std::string url_;
};

// Whether a screen line is a frame of the status line: a step's name, then
// what it has done.
bool is_status_line(const std::string& line) {
  for (const char* name : {"tellen ", "inpakken", "versleutelen", "inventaris", "controlegetal"}) {
    if (line.starts_with(name)) return true;
  }
  return false;
}

class StatusOnScreen : public ::testing::TestWithParam<Case> {};

// make of a tree of many folders (a line each on standard output) and one
// larger file, its screen looked at before every change the program makes
// to it: from the first frame to the last, the status line is the screen's
// last line in most looks, whether standard output is on the screen or in
// a file.
TEST_P(StatusOnScreen, IsTheLastLineWhileMakeRuns) {
  const Case& c = GetParam();
  TempDir dir;
  for (int f = 0; f < 300; ++f) {
    const std::string folder = dir / fmt::format("proj/map{:03}", f);
    make_dirs(folder);
    write_file(folder + "/a.txt", pseudo_random(1500));
  }
  write_file(dir / "proj/groot.bin", pseudo_random(8u << 20));
  const Depot depot(dir);

  PtyChild child({VORBIX_BIN, depot.url(), "make", "7", "proj"},
                 {.stdout_path = c.stdout_on_terminal ? "" : dir / "stdout",
                  .env = {{"TERM", "xterm"}, {"VORBIX_HOST", std::nullopt}},
                  .cwd = dir.path()});
  child.read_until([&](const std::string&) { return false; });
  ASSERT_EQ(child.finish(), 0) << child.text();

  // The screen is looked at whenever the program starts to change what it
  // shows (a return and an erase of the line): where a person would look
  // between two of its writes, whatever the pieces the terminal was read
  // in, so that what is looked at does not depend on the machine's load.
  VtScreen screen(24, 120);
  std::vector<bool> looks;  // whether the last line was the status line
  const std::string& text = child.text();
  std::size_t fed = 0;
  for (std::size_t at = text.find("\r\x1b[K", 1); at != std::string::npos;
       at = text.find("\r\x1b[K", at + 1)) {
    screen.feed(std::string_view(text).substr(fed, at - fed));
    fed = at;
    looks.push_back(is_status_line(screen.last_line()));
  }
  screen.feed(std::string_view(text).substr(fed));

  const auto first = std::find(looks.begin(), looks.end(), true);
  ASSERT_NE(first, looks.end()) << child.text();
  const auto last = std::find(looks.rbegin(), looks.rend(), true).base();
  const auto during = static_cast<std::size_t>(last - first);
  const auto shown = static_cast<std::size_t>(std::count(first, last, true));
  EXPECT_GE(shown * 10, during * 9) << shown << " of " << during << " looks\n" << child.text();
  // Gone at the end: the last line is the program's own.
  EXPECT_FALSE(is_status_line(screen.last_line())) << screen.last_line();
  if (c.stdout_on_terminal) {
    EXPECT_NE(child.text().find("   Adding directory: proj/map299"), std::string::npos);
  } else {
    const std::string out = read_file(dir / "stdout");
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_NE(out.find("   Adding directory: proj/map299\n"), std::string::npos) << out;
    // Nothing but the status line reached the terminal, erased at the end.
    EXPECT_EQ(without_status(child.text()), "") << child.text();
    EXPECT_TRUE(child.text().ends_with("\r\x1b[K")) << child.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusOnScreen,
                         ::testing::Values(Case{"stdout_to_a_file", false},
                                           Case{"stdout_on_the_same_terminal", true}),
                         test::CaseName());

}  // namespace
}  // namespace vorbix::test
