// Helpers shared by the unit and end-to-end tests: a fresh folder per test
// (kept when the test fails, so the evidence stays), small file helpers and a
// runner for the built programs that captures their output.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "support/wait.hpp"

namespace vorbix::test {

// A fresh temporary folder; removed at the end unless the current test failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void make_dirs(const std::string& path);

// The outcome of running a program.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;                                      // empty: the current folder
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  std::string input;                                    // standard input
  int timeout_seconds = 120;                            // killed after this
};

// Runs `argv` (argv[0] is the program's path) and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs a shell command line with /bin/sh -c.
RunResult sh(const std::string& command_line, const RunOptions& options = {});

// The text after the run header (everything after the first empty line).
std::string after_header(const std::string& out);

// `s` in single quotes for a POSIX shell command line.
std::string quote(const std::string& s);

// `size` bytes of a fixed pseudo-random sequence (xorshift), the same on
// every run.
std::string pseudo_random(std::size_t size);
// `size` bytes of text that compresses as source code does, different on
// every line.
std::string source_text(std::size_t size);

// The name of each case of a parameterised suite: its `name` member.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param.name);
  }
};

// What `f` throws: the exception's what(), or "" when it throws nothing.
std::string error_of(const std::function<void()>& f);

// Options that run a program in the folder `dir`.
RunOptions in_dir(const std::string& dir);

// The names in a folder, sorted.
std::vector<std::string> listing(const std::string& dir);

// Creates a sparse file of `size` bytes in `folder`, which holds other files,
// named "{stem}{n}.bin" for the first n that the system does not list last
// in the folder: a walk in listing order meets files after it. Returns the
// name, or "" when none of 64 names is listed before another file.
std::string sparse_file_not_listed_last(const std::string& folder, std::uint64_t size,
                                        const std::string& stem);

// A file's permission bits (07777); 0 when it cannot be looked at.
unsigned mode_of(const std::string& path);

// The words a POSIX shell makes of a composed command line, the program's
// name first (`vorbix` is a shell function there that prints its arguments).
std::vector<std::string> shell_words(const std::string& line);

}  // namespace vorbix::test

namespace vorbix::test {

// A program running in the background (a service under test). Its standard
// output is collected as it comes; its standard error goes to the test's.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of standard output (without its line end); empty when the
  // program ends or nothing arrives within the time.
  std::string read_line(int timeout_seconds = static_cast<int>(kPatience.count()));
  // Sends SIGTERM and waits for the end (SIGKILL after kPatience); returns
  // the exit status (128 + signal when killed). Further calls return it again.
  int stop();
  // Everything the program wrote on standard output so far.
  std::string output() const;
  int pid() const { return pid_; }

 private:
  struct State;
  int pid_ = -1;
  int status_ = -1;
  bool stopped_ = false;
  std::shared_ptr<State> state_;
};

}  // namespace vorbix::test
