/*
 * Gives tests temporary folders, file helpers, fixed data and two ways to run programs. run()
 * feeds and collects a program in the calling thread until it ends, while Process leaves one in
 * the background and collects its output in a reader thread. Both build their arguments and
 * environment with environ_for and spawn_array. The reader shares a State with read_line and
 * output() under its mutex; stop() ends the child first and joins the reader afterwards, because
 * the reader runs until end of file.
 */
#include "support/testutil.hpp"
#include "support/wait.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace vorbix::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "vorbix-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so templ holds the real path only after
  // this call.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // Null outside a running test, for instance in suite-level setup; the folder is then removed.
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result()->Failed()) {
    std::fprintf(stderr, "kept test folder %s\n", path_.c_str());
    return;
  }
  // The error_code overloads keep the destructor from throwing.
  std::error_code ec;
  // Make everything removable again (tests may take permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Removing an entry needs write and search permission on its folder. The mode is changed
    // before the iterator steps on, which lets it descend into the folder. Links are left out
    // because chmod would change their target, perhaps outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

void write_file(const std::string& path, const std::string& content) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare name such as "a.txt" has an empty parent, and there is nothing to create.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // For an empty file this sets the failbit of s, but str() still gives "".
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// This process's environment with the options' changes, as "NAME=value" texts.
std::vector<std::string> environ_for(const RunOptions& options) {
  // One entry for each name: an option replaces the inherited value instead of standing beside it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Split at the first "=", so "A=b=c" becomes A with the value "b=c".
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The NULL-ended array of pointers into `strings` that posix_spawn takes for
// arguments and environment; `strings` must outlive it.
std::vector<char*> spawn_array(std::vector<std::string>& strings) {
  // The strings must not be moved or grown after this, as the pointers lead straight into their
  // buffers.
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec leaves the child just the copies dup2 makes as 0, 1 and 2. If it inherited the
  // write end of its own standard input, it would never see the end of it.
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }

  std::vector<std::string> env_strings = environ_for(options);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> envp = spawn_array(env_strings), args = spawn_array(argv_copy);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group numbered as its pid, so the kill(-pid) at
  // the timeout also reaches what it started, such as the commands of sh().
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawnp returns the error number itself, hence rc and not errno.
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  // Feed standard input, then close it.
  {
    std::string_view in = options.input;
    // A child may end without reading its input. The write then fails and ends the loop, where the
    // signal would have ended the test.
    signal(SIGPIPE, SIG_IGN);
    while (!in.empty()) {
      ssize_t n = ::write(in_pipe[1], in.data(), in.size());
      if (n <= 0) break;
      in.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in_pipe[1]);
  }

  RunResult result;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  // Both pipes are watched together: reading one to its end first could block for good on a child
  // stuck writing to the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  bool killed = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, which returns the bytes still in the pipe before it
      // reports the end with 0. Entries set to -1 are ignored by poll.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  if (killed) result.err += "\n[test: killed after timeout]\n";
  return result;
}

RunResult sh(const std::string& command_line, const RunOptions& options) {
  return run({"/bin/sh", "-c", command_line}, options);
}

// Just the first empty line counts: "a\n\nb\n\nc" gives "b\n\nc". Without one the whole text comes
// back.
std::string after_header(const std::string& out) {
  auto pos = out.find("\n\n");
  return pos == std::string::npos ? out : out.substr(pos + 2);
}

}  // namespace vorbix::test

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorbix::test {

// The mutex guards out, consumed and closed. Bytes stay in out after read_line has passed them, so
// that output() can return everything.
struct Process::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::size_t consumed = 0;  // bytes of `out` handed out by read_line
  bool closed = false;
  std::thread reader;
};

Process::Process(const std::vector<std::string>& argv, const RunOptions& options)
    : state_(std::make_shared<State>()) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings = environ_for(options);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> envp = spawn_array(env_strings), args = spawn_array(argv_copy);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input meets the end at once and takes nothing from the
  // test's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  // Thrown before the thread exists, so there is no reader to join.
  if (rc != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
  auto state = state_;
  const int fd = out_pipe[0];
  // The thread holds the State and not this. It ends when no write end of the pipe is left, which
  // is why this process's own copy was closed above.
  state->reader = std::thread([state, fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Locked after the read returns, so a silent program does not block read_line or output().
      std::lock_guard lock(state->mutex);
      if (n <= 0) {
        state->closed = true;
        state->changed.notify_all();
        break;
      }
      state->out.append(buf, static_cast<std::size_t>(n));
      state->changed.notify_all();
    }
    ::close(fd);
  });
}

Process::~Process() {
  stop();
  if (state_->reader.joinable()) state_->reader.join();
}

// With "ready\nport 80\n" the first call finds the end at 5, returns "ready" and sets consumed to
// 6; the second finds 13 and returns "port 80". Full lines are still handed out after the program
// has ended. A last line without "\n" is not returned here but remains in output(), and an empty
// line looks the same as a timeout.
std::string Process::read_line(int timeout_seconds) {
  std::unique_lock lock(state_->mutex);
  std::size_t end = std::string::npos;
  state_->changed.wait_for(lock, std::chrono::seconds(timeout_seconds), [&] {
    end = state_->out.find('\n', state_->consumed);
    return end != std::string::npos || state_->closed;
  });
  if (end == std::string::npos) return {};
  std::string line = state_->out.substr(state_->consumed, end - state_->consumed);
  state_->consumed = end + 1;
  return line;
}

int Process::stop() {
  if (stopped_) return status_;
  // Set before the signal, so a second call, the destructor's included, cannot signal a pid that
  // was already reaped.
  stopped_ = true;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // waitpid has no timeout of its own, so it is polled until the deadline.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return status_;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) status_ = 128 + WTERMSIG(status);
  // After the join, output() holds everything up to the end of the pipe.
  if (state_->reader.joinable()) state_->reader.join();
  return status_;
}

std::string Process::output() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

// A quote cannot be escaped inside single quotes, so each one closes the text, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string source_text(std::size_t size) {
  std::string out;
  for (std::size_t line = 0; out.size() < size; ++line) {
    const std::string n = std::to_string(line);
    out += "static int field_" + n + " = " + n + " * 7; /* line " + n + " of the text */\n";
  }
  // Cuts the last line short if need be; a smaller text is therefore the beginning of a larger
  // one.
  out.resize(size);
  return out;
}

std::string pseudo_random(std::size_t size) {
  std::string s(size, '\0');
  // The start value must not be 0, since shifts and xors would keep it 0. The 32-bit type drops
  // the bits shifted out on the left.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Exceptions not derived from std::exception pass through to the caller.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

RunOptions in_dir(const std::string& dir) {
  RunOptions options;
  options.cwd = dir;
  return options;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string sparse_file_not_listed_last(const std::string& folder, std::uint64_t size,
                                        const std::string& stem) {
  for (int n = 0; n < 64; ++n) {
    const std::string name = stem + std::to_string(n) + ".bin";
    const std::string path = folder + "/" + name;
    // O_EXCL: a name already taken gives "" and leaves the existing file untouched.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return {};
    // Extends the file without writing data.
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!sized) return {};
    std::string last;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        // readdir gives the system's own order, so the final value is the entry listed last.
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) last = e->d_name;
      }
      ::closedir(d);
    }
    if (last != name) return name;
    ::unlink(path.c_str());
  }
  return {};
}

// Follows links, unlike exists(). A file of mode 0000 also gives 0.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> shell_words(const std::string& line) {
  // The function takes the place of the program, so the line is parsed but the program does not
  // run. A word can hold spaces and newlines but no NUL, which therefore ends each one: vorbix 'a
  // b' c prints "vorbix\0a b\0c\0" and yields three words.
  const auto r = sh("vorbix() { printf '%s\\0' vorbix \"$@\"; }; " + line);
  EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  std::vector<std::string> words;
  std::string word;
  for (char c : r.out) {
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

}  // namespace vorbix::test
