// vorbix decrypt through the built program.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crypto/hex.hpp"
#include "crypto/vault.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::TempDir;

constexpr std::size_t kMiB = 1u << 20;
const std::string kBadKey =
    "Error: Onbruikbare sessie-sleutel (heeft u onbedoeld een key-bestand gebruikt?)\n";

using test::in_dir;
using test::RunOptions;
using test::pseudo_random;

using test::listing;

// A folder with in/deposit.bin (the container of `plain`), an empty out/ and
// the session key as hexadecimal text.
struct Deposit {
  TempDir dir;
  std::string plain;
  std::string key;

  explicit Deposit(std::size_t size) : plain(pseudo_random(size)) {
    test::make_dirs(dir / "out");
    test::write_file(dir / "plain.zip", plain);
    test::make_dirs(dir / "in");
    ui::NullReporter quiet;  // the chunk counter
    crypto::SecretBytes secret = crypto::vault::encrypt(dir / "plain.zip", dir / "in/deposit.bin", quiet);
    key = crypto::hex::encode(secret.span());
  }

  test::RunResult decrypt(const std::string& file, const std::string& session_key) const {
    return test::run({VORBIX_BIN, "--input-folder", "in", "--output-folder", "out", "decrypt", file,
                      session_key},
                     in_dir(dir.path()));
  }
};

std::string progress(std::size_t chunks, std::size_t total) {
  std::string out;
  for (std::size_t i = 1; i <= chunks; ++i) out += fmt::format("\r{} of {}MB  \b\b", i, total);
  return out;
}

TEST(DecryptCommand, DecryptsIntoTheOutputFolder) {
  Deposit d(2 * kMiB + kMiB / 2);
  auto r = d.decrypt("deposit.bin", d.key);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::after_header(r.out),
            "Ontsleutel depotobject 'in/deposit.bin' (2 MB) met sessiesleutel naar "
            "'out/deposit.zip'\n" +
                progress(3, 3) + "\nBestand ontsleuteld naar: out/deposit.zip\n");
  EXPECT_EQ(r.err, "*");
  EXPECT_TRUE(test::read_file(d.dir / "out/deposit.zip") == d.plain);
  EXPECT_EQ(listing(d.dir / "out"), std::vector<std::string>{"deposit.zip"});
}

TEST(DecryptCommand, UppercaseKeyWorksTheSame) {
  Deposit d(1000);
  std::string upper = d.key;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto r = d.decrypt("deposit.bin", upper);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(d.dir / "out/deposit.zip"), d.plain);
}

TEST(DecryptCommand, ExactChunkMultipleWritesNoMarker) {
  Deposit d(kMiB);
  auto r = d.decrypt("deposit.bin", d.key);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::after_header(r.out),
            "Ontsleutel depotobject 'in/deposit.bin' (1 MB) met sessiesleutel naar "
            "'out/deposit.zip'\n" +
                progress(1, 2) + "\nBestand ontsleuteld naar: out/deposit.zip\n");
  EXPECT_EQ(r.err, "");
}

TEST(DecryptCommand, EmptyArchive) {
  Deposit d(0);
  auto r = d.decrypt("deposit.bin", d.key);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::after_header(r.out),
            "Ontsleutel depotobject 'in/deposit.bin' (0 MB) met sessiesleutel naar "
            "'out/deposit.zip'\n\nBestand ontsleuteld naar: out/deposit.zip\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::read_file(d.dir / "out/deposit.zip"), "");
}

TEST(DecryptCommand, SizeLineIsInWholeMegabytesOfTheContainer) {
  struct Case {
    std::size_t container;
    const char* shown;
  };
  for (const Case c : {Case{700000, "(0 MB)"}, Case{5500000, "(5 MB)"}}) {
    Deposit d(c.container - 32 - 16 * ((c.container - 32) / (kMiB + 16) + 1));
    ASSERT_EQ(std::filesystem::file_size(d.dir / "in/deposit.bin"), c.container);
    auto r = d.decrypt("deposit.bin", d.key);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("'in/deposit.bin' ") + c.shown), std::string::npos) << r.out;
  }
}

TEST(DecryptCommand, WrongKeyLeavesAnExistingArchiveByteForByte) {
  Deposit d(2 * kMiB + 5);
  const std::string precious = pseudo_random(3 * kMiB) + "precious";
  test::write_file(d.dir / "out/deposit.zip", precious);
  std::string wrong = d.key;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto r = d.decrypt("deposit.bin", wrong);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Decryption error (chunk 1): Cipher bytes fail verification.\n");
  EXPECT_EQ(test::after_header(r.out),
            "Ontsleutel depotobject 'in/deposit.bin' (2 MB) met sessiesleutel naar "
            "'out/deposit.zip'\n" +
                progress(1, 3));
  EXPECT_TRUE(test::read_file(d.dir / "out/deposit.zip") == precious);
  EXPECT_EQ(listing(d.dir / "out"), std::vector<std::string>{"deposit.zip"});
}

TEST(DecryptCommand, TruncatedContainerLeavesNoPartialArchive) {
  Deposit d(2 * kMiB + 5);
  std::filesystem::resize_file(d.dir / "in/deposit.bin", 32 + (kMiB + 16) + 100);
  auto r = d.decrypt("deposit.bin", d.key);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "*Error: Decryption error (chunk 2): Cipher bytes fail verification.\n");
  EXPECT_TRUE(std::filesystem::is_empty(d.dir / "out"));
}

// A container read from a pipe: a named pipe fed in small writes (its
// reader is handed a few KiB at a time), and standard input as /dev/stdin.
// A chunk takes many reads to gather; the archive comes out byte for byte.
TEST(DecryptCommand, AContainerFromAPipeDecryptsWhole) {
  Deposit d(2 * kMiB + kMiB / 2);
  const std::string container = test::read_file(d.dir / "in/deposit.bin");
  const std::string expected_out = progress(3, 3) + "\nBestand ontsleuteld naar: ";

  ASSERT_EQ(::mkfifo((d.dir / "in/piped.bin").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open((d.dir / "in/piped.bin").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    constexpr std::size_t kPiece = 4000;
    for (std::size_t at = 0; at < container.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, container.size() - at);
      if (::write(fd, container.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    ::close(fd);
  });
  auto fifo = d.decrypt("piped.bin", d.key);
  writer.join();
  ASSERT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(fifo.err, "*");
  EXPECT_NE(fifo.out.find(expected_out + "out/piped.zip\n"), std::string::npos) << fifo.out;
  EXPECT_TRUE(test::read_file(d.dir / "out/piped.zip") == d.plain);

  RunOptions options = in_dir(d.dir.path());
  options.input = container;
  auto in = test::run({VORBIX_BIN, "--output-folder", "out", "decrypt", "/dev/stdin", d.key}, options);
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.err, "*");
  EXPECT_NE(in.out.find(expected_out + "out/stdin.zip\n"), std::string::npos) << in.out;
  EXPECT_TRUE(test::read_file(d.dir / "out/stdin.zip") == d.plain);
}

TEST(DecryptCommand, KeyOfTheWrongLengthFailsInTheContainer) {
  Deposit d(1000);
  auto r = d.decrypt("deposit.bin", d.key.substr(2));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "*Error: Decryption error (chunk 1): Key array k should have 32 elements (bytes) in "
            "it, but it is 31 elements long.\n");
  auto empty = d.decrypt("deposit.bin", "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err,
            "*Error: Decryption error (chunk 1): Key array k should have 32 elements (bytes) in "
            "it, but it is 0 elements long.\n");
  EXPECT_TRUE(std::filesystem::is_empty(d.dir / "out"));
}

TEST(DecryptCommand, UnusableKeyFailsBeforeAnyFileIsTouched) {
  TempDir dir;
  const std::string valid(64, 'a');
  for (const std::string& key : {" " + valid, valid + " ", valid.substr(1), valid.substr(2) + "zz",
                                std::string("-----BEGIN")}) {
    auto r = test::run({VORBIX_BIN, "decrypt", "missing.bin", key}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1) << key;
    EXPECT_EQ(r.err, kBadKey) << key;
    EXPECT_EQ(test::after_header(r.out), "") << key;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DecryptCommand, MissingInputFailsWithTheSystemError) {
  TempDir dir;
  auto r = test::run({VORBIX_BIN, "decrypt", "missing.bin", std::string(64, 'a')},
                     in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory\n");
  EXPECT_EQ(test::after_header(r.out), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DecryptCommand, AbsoluteFileNameIgnoresTheInputFolder) {
  Deposit d(10);
  const std::string absolute = d.dir / "in/deposit.bin";
  auto r = test::run({VORBIX_BIN, "--input-folder", "elsewhere", "--output-folder", "out", "decrypt",
                      absolute, d.key},
                     in_dir(d.dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Ontsleutel depotobject '" + absolute + "' (0 MB)"), std::string::npos);
  EXPECT_EQ(test::read_file(d.dir / "out/deposit.zip"), d.plain);
}

TEST(DecryptCommand, OutputNameComesFromTheFileNameOnly) {
  Deposit d(10);
  std::filesystem::rename(d.dir / "in/deposit.bin", d.dir / "in/a.b.bin");
  auto r = d.decrypt("a.b.bin", d.key);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Bestand ontsleuteld naar: out/a.b.zip\n"), std::string::npos);
  EXPECT_EQ(test::read_file(d.dir / "out/a.b.zip"), d.plain);
}

TEST(DecryptCommand, MissingOutputFolderFailsWithTheSystemError) {
  Deposit d(10);
  std::filesystem::remove(d.dir / "out");
  auto r = d.decrypt("deposit.bin", d.key);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory\n");
}

TEST(DecryptCommand, MissingArgumentsAreACommandLineError) {
  TempDir dir;
  auto r = test::run({VORBIX_BIN, "decrypt", "deposit.bin"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// "-" reads the session key from standard input, so that it is on no
// command line: a line with or without its line end, and the run header
// shows the "-" only. What cannot be a key fails as the argument would.
TEST(DecryptCommand, SessionKeyFromStandardInput) {
  Deposit d(1000);
  struct Case {
    const char* name;
    std::string input;
    std::string err;  // empty: decrypts
  };
  const std::string none = "Error: Geen sessiesleutel gelezen van standaardinvoer\n";
  for (const Case& c : {Case{"line", d.key + "\n", ""}, Case{"crlf", d.key + "\r\n", ""},
                        Case{"no line end", d.key, ""}, Case{"more lines", d.key + "\nrest\n", ""},
                        Case{"nothing", "", none}, Case{"empty line", "\n", none},
                        Case{"leading blank", " " + d.key + "\n", kBadKey},
                        Case{"a key file", "-----BEGIN RSA PRIVATE KEY-----\nMIIJ\n", kBadKey},
                        Case{"endless line", std::string(1 << 20, 'a'), kBadKey}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(d.dir / "out/deposit.zip");
    RunOptions options = in_dir(d.dir.path());
    options.input = c.input;
    const auto r = test::run({VORBIX_BIN, "--input-folder", "in", "--output-folder", "out", "decrypt",
                              "deposit.bin", "-"},
                             options);
    EXPECT_NE(r.out.find("decrypt deposit.bin -\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(d.key), std::string::npos);
    if (c.err.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "*");  // the container's short last chunk, as with the key as argument
      EXPECT_TRUE(test::read_file(d.dir / "out/deposit.zip") == d.plain);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(test::after_header(r.out), "");
      EXPECT_EQ(listing(d.dir / "out"), std::vector<std::string>{});
    }
  }
}

// A file name without a stem is refused before the key is read (there is
// none to read).
TEST(DecryptCommand, UnusableFileNameFailsBeforeTheKeyIsRead) {
  Deposit d(10);
  const RunOptions options = in_dir(d.dir.path());
  const auto r = test::run({VORBIX_BIN, "decrypt", "in/..", "-"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unable to derive base name from file name\n");
}

// On a terminal the key is asked for and not echoed; the terminal echoes
// again afterwards, also when the user breaks off at the prompt.
class KeyAtATerminal {
 public:
  explicit KeyAtATerminal(const Deposit& d) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(d.dir.path().c_str()) != 0) ::_exit(127);
      ::unsetenv("VORBIX_HOST");
      const char* argv[] = {VORBIX_BIN, "--input-folder", "in", "--output-folder", "out",
                            "decrypt", "deposit.bin", "-", nullptr};
      ::execv(VORBIX_BIN, const_cast<char* const*>(argv));
      ::_exit(127);
    }
  }
  ~KeyAtATerminal() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads the terminal until `text` has come or the program has ended.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !read_some()) return false;
    }
    return true;
  }
  // Waits until the terminal's echo is `on` (the program sets it after the
  // prompt).
  bool wait_for_echo(bool on) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (echoes() == on) return true;
      ::poll(nullptr, 0, 10);
    }
    return false;
  }
  bool echoes() const {
    struct termios t {};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  void type(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Everything up to the end; the program's wait status.
  int finish() {
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return true;  // nothing yet
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // the program has ended (EIO)
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int master_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string screen_;
};

TEST(DecryptCommand, SessionKeyTypedAtATerminalIsNotEchoed) {
  Deposit d(1000);
  KeyAtATerminal terminal(d);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("Sessiesleutel: ")) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for_echo(false));
  terminal.type(d.key + "\n");
  const int status = terminal.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.screen();
  EXPECT_NE(terminal.screen().find("Bestand ontsleuteld naar: out/deposit.zip"), std::string::npos)
      << terminal.screen();
  EXPECT_EQ(terminal.screen().find(d.key), std::string::npos) << terminal.screen();
  EXPECT_TRUE(terminal.echoes());
  EXPECT_TRUE(test::read_file(d.dir / "out/deposit.zip") == d.plain);
}

TEST(DecryptCommand, BreakingOffAtThePromptGivesTheEchoBack) {
  Deposit d(10);
  KeyAtATerminal terminal(d);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for("Sessiesleutel: ")) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for_echo(false));
  terminal.type(d.key.substr(0, 10) + "\x03");  // Ctrl-C
  const int status = terminal.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(terminal.screen().find(d.key.substr(0, 10)), std::string::npos) << terminal.screen();
  EXPECT_TRUE(terminal.echoes());
  EXPECT_EQ(listing(d.dir / "out"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorbix
