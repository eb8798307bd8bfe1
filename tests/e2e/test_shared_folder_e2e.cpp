// Outputs in a folder that every user may write to (mode 1777, like /tmp or
// a shared project folder): another user's pipe, link or file planted under
// an output's name gets nothing of what a command writes, and a command that
// cannot replace it fails before it makes a key or a byte of plain text. The
// tests run as root; the commands run as an unprivileged user (or as root,
// who may replace anything), the entries are planted for another one.
// make's lock file there, and a command run as another user that is not
// dumpable while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/loopback.hpp"
#include "util/fs.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::RunResult;
using test::TempDir;
using testing::HasSubstr;
using testing::Not;

constexpr uid_t kRoot = 0;
constexpr uid_t kDaemon = 1;  // "daemon" on Debian
constexpr uid_t kNobody = 65534;

// Runs vorbix with `args` in `cwd` as `user`, with umask 077 (so that a file
// of the user's own is nobody else's to read) and `input` on standard input.
RunResult vorbix_as(uid_t user, const std::string& cwd, const std::vector<std::string>& args,
                    const std::string& input = "") {
  std::vector<std::string> argv = {"/bin/sh", "-c", "umask 077 && exec \"$@\"", "sh"};
  if (user != kRoot) {
    const std::string id = std::to_string(user);
    argv.insert(argv.end(), {"setpriv", "--reuid", id, "--regid", id, "--clear-groups"});
  }
  argv.push_back(VORBIX_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run(argv, {.cwd = cwd, .env = {{"VORBIX_HOST", std::nullopt}}, .input = input});
}

struct stat lstat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A pipe at `path` with `mode` (whatever the umask), and in `reader` its
// reader, opened without waiting for a writer, so that what a command writes
// into the pipe can be read back.
void plant_pipe(const std::string& path, mode_t mode, util::Fd& reader) {
  ASSERT_EQ(::mkfifo(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  reader = util::Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0) << path;
}

// The user's own entry at `path`, in place of what was there: a pipe of mode
// 0600 (its reader in `reader`) or a link to `device`.
void plant_own(const std::string& path, bool pipe, const char* device, util::Fd& reader) {
  std::filesystem::remove(path);
  if (pipe) {
    plant_pipe(path, 0600, reader);
  } else {
    ASSERT_EQ(::symlink(device, path.c_str()), 0) << path;
  }
}

// Nothing came through the pipe that `reader` reads.
void expect_nothing_read(const util::Fd& reader) {
  char byte = 0;
  EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the pipe's reader got data";
}

// A deposit made once for the whole suite, readable by every user: the
// source folder, its deposit object and announcement with the notary's key
// beside them, and the session key.
struct Deposit {
  TempDir dir;
  std::string session_key;
  std::unique_ptr<test::ScriptedServer> service;

  Deposit() {
    ::chmod(dir.path().c_str(), 0755);
    test::write_file(dir / "proj/a.txt", "alpha\n");
    test::write_file(dir / "proj/sub/b.txt", "bravo\n");
    test::make_dirs(dir / "in");
    const RunResult pair =
        test::sh("openssl genrsa -out in/private-N7.key 2048 2>/dev/null && "
                 "openssl rsa -in in/private-N7.key -pubout -out notary.pub 2>/dev/null && "
                 "chmod -R a+rX . && chmod a+r in/private-N7.key",
                 {.cwd = dir.path()});
    if (pair.status != 0) throw std::runtime_error("openssl failed: " + pair.err);
    const nlohmann::json body = {
        {"DEPOT", "D-7"}, {"KEY", test::read_file(dir / "notary.pub")}, {"CERTIFICAAT", "N7"}};
    service = std::make_unique<test::ScriptedServer>(test::ScriptedServer::Answer{200, body.dump()});
    const RunResult made = vorbix_as(kRoot, dir.path(), {"--output-folder", "in", service->url(),
                                                         "make", "7", "proj"});
    if (made.status != 0) throw std::runtime_error("make failed: " + made.err);
    ::chmod((dir / "in/proj.bin").c_str(), 0644);
    ::chmod((dir / "in/proj.json").c_str(), 0644);
    const auto announcement = nlohmann::json::parse(test::read_file(dir / "in/proj.json"));
    const RunResult key = vorbix_as(kRoot, dir.path(),
                                    {"key", announcement["KEY"].get<std::string>(), "in/private-N7.key"});
    if (key.status != 0) throw std::runtime_error("key failed: " + key.err);
    session_key = key.out.substr(key.out.rfind(": ") + 2, 64);
  }
};

// The outputs named in the issue, with the command that writes each.
struct Output {
  const char* name;  // the test's name
  const char* file;  // the output's name in the shared folder
  enum Command { kCert, kDecrypt, kFromAnnouncement, kMake } command;
  const char* success;  // the result line of a run that succeeded
};

const Output kOutputs[] = {
    {"PrivateKey", "private.key", Output::kCert, "Certificaat opgeslagen in: "},
    {"PublicKey", "public.key", Output::kCert, "Certificaat opgeslagen in: "},
    {"DecryptedArchive", "proj.zip", Output::kDecrypt, "Bestand ontsleuteld naar: "},
    {"RecoveredArchive", "proj.zip", Output::kFromAnnouncement, "Bestand ontsleuteld uit aanmeldbericht"},
    {"MadeArchive", "proj.zip", Output::kMake, "Depot-object voor depot D-7"},
    {"MadeInventory", "proj.csv", Output::kMake, "Depot-object voor depot D-7"},
};

class SharedFolder : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() == 0) deposit_ = new Deposit;
  }
  static void TearDownTestSuite() {
    delete deposit_;
    deposit_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the commands as other users";
    ::chmod(dir_.path().c_str(), 0755);
    test::make_dirs(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
  }

  RunResult run(const Output& output, uid_t user) const {
    const std::string in = deposit_->dir / "in";
    switch (output.command) {
      case Output::kCert:
        return vorbix_as(user, dir_.path(), {"--output-folder", "shared", "cert"});
      case Output::kDecrypt:
        return vorbix_as(user, dir_.path(),
                         {"--input-folder", in, "--output-folder", "shared", "decrypt", "proj.bin", "-"},
                         deposit_->session_key + "\n");
      case Output::kFromAnnouncement:
        return vorbix_as(user, dir_.path(),
                         {"--input-folder", in, "--output-folder", "shared", "from-announcement",
                          "proj.json"});
      case Output::kMake:
        return vorbix_as(user, dir_.path(),
                         {"--output-folder", "shared", deposit_->service->url(), "make", "7",
                          deposit_->dir / "proj"});
    }
    return {};
  }

  static Deposit* deposit_;
  TempDir dir_;
  const std::string shared_ = dir_ / "shared";
};
Deposit* SharedFolder::deposit_ = nullptr;

// What the other user planted under the output's name.
enum class Planted { kPipe, kLinkToReadableFile, kFile };

struct Attack {
  Planted planted;
  const char* name;
};
constexpr Attack kAttacks[] = {{Planted::kPipe, "Pipe"},
                               {Planted::kLinkToReadableFile, "LinkToAFileTheyRead"},
                               {Planted::kFile, "File"}};

// `owner`'s entry at `target`, as `planted` says: a pipe (its reader in
// `reader`), a link to the file `loot` they read, or a file of theirs.
void plant(Planted planted, const std::string& target, const std::string& loot, uid_t owner,
           util::Fd& reader) {
  switch (planted) {
    case Planted::kPipe:
      ASSERT_NO_FATAL_FAILURE(plant_pipe(target, 0666, reader));
      break;
    case Planted::kLinkToReadableFile:
      test::write_file(loot, "");
      ASSERT_EQ(::chmod(loot.c_str(), 0666), 0);
      ASSERT_EQ(::chown(loot.c_str(), owner, owner), 0);
      ASSERT_EQ(::symlink(loot.c_str(), target.c_str()), 0);
      break;
    case Planted::kFile:
      test::write_file(target, "planted\n");
      ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
      break;
  }
  ASSERT_EQ(::lchown(target.c_str(), owner, owner), 0);
}

// Each planted entry with each output, run by an unprivileged user (who
// cannot replace another user's entry in a sticky folder: the command fails
// at once, naming the entry and its owner, and leaves the folder as it was)
// and by root (who replaces it with a new file of root's own). Either way
// the planter reads nothing: nothing comes through the pipe, the file
// behind the link keeps its bytes, and a new file is not theirs to read.
TEST_F(SharedFolder, AnotherUsersEntryUnderAnOutputsNameGetsNothing) {
  for (const uid_t user : {kNobody, kRoot}) {
    const uid_t planter = user == kRoot ? kNobody : kDaemon;
    const std::string planter_name = user == kRoot ? "nobody" : "daemon";
    for (const Output& output : kOutputs) {
      for (const Attack& attack : kAttacks) {
        SCOPED_TRACE(testing::Message() << "run by " << user << ", " << output.name << ", "
                                        << attack.name);
        std::filesystem::remove_all(shared_);
        test::make_dirs(shared_);
        ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
        const std::string target = shared_ + "/" + output.file;
        const std::string loot = shared_ + "/loot";
        util::Fd reader;
        ASSERT_NO_FATAL_FAILURE(plant(attack.planted, target, loot, planter, reader));
        const struct stat before = lstat_of(target);

        const RunResult r = run(output, user);

        if (attack.planted == Planted::kPipe) expect_nothing_read(reader);
        if (attack.planted == Planted::kLinkToReadableFile) {
          EXPECT_EQ(test::read_file(loot), "");
          EXPECT_EQ(lstat_of(loot).st_uid, planter);
        }
        const struct stat after = lstat_of(target);
        if (user == kRoot) {
          ASSERT_EQ(r.status, 0) << r.err;
          EXPECT_THAT(r.out, HasSubstr(output.success));
          // A new regular file of root's own, with no bits taken from the
          // planted entry: nobody else may read it.
          EXPECT_TRUE(S_ISREG(after.st_mode));
          EXPECT_EQ(after.st_uid, kRoot);
          EXPECT_EQ(after.st_mode & 077, 0u) << std::oct << after.st_mode;
          EXPECT_NE(after.st_ino, before.st_ino);
        } else {
          EXPECT_EQ(r.status, 1) << r.out;
          EXPECT_EQ(r.err, "Error: 'shared/" + std::string(output.file) + "' is van een andere gebruiker (" +
                               planter_name +
                               ") en kan in deze map niet door u vervangen worden; verwijder het of "
                               "kies een andere map\n");
          EXPECT_THAT(r.out, Not(HasSubstr(output.success)));
          EXPECT_THAT(r.out, Not(HasSubstr("opgeslagen")));
          EXPECT_THAT(r.out, Not(HasSubstr("Zipping")));
          EXPECT_THAT(r.out, Not(HasSubstr("Ontsleutel session key")));
          // The planted entry is as it was, and nothing else was left: no
          // key pair, no archive, no temporary file.
          EXPECT_EQ(after.st_ino, before.st_ino);
          EXPECT_EQ(after.st_mode, before.st_mode);
          if (attack.planted == Planted::kFile) {
            EXPECT_EQ(test::read_file(target), "planted\n");
          }
          std::vector<std::string> left = {output.file};
          if (attack.planted == Planted::kLinkToReadableFile) left.push_back("loot");
          std::sort(left.begin(), left.end());
          EXPECT_EQ(test::listing(shared_), left);
        }
      }
    }
  }
}

// The user's own link or pipe keeps working for the archive, as before: the
// link to /dev/null stays a link, the pipe's reader gets the archive.
TEST_F(SharedFolder, TheUsersOwnLinkOrPipeIsWrittenThrough) {
  const std::string target = shared_ + "/proj.zip";
  const std::string plain = [&] {
    const RunResult r = vorbix_as(kRoot, dir_.path(),
                                  {"--input-folder", deposit_->dir / "in", "--output-folder",
                                   dir_.path(), "decrypt", "proj.bin", deposit_->session_key});
    EXPECT_EQ(r.status, 0) << r.err;
    return test::read_file(dir_ / "proj.zip");
  }();
  ASSERT_FALSE(plain.empty());
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link to /dev/null");
    util::Fd reader;
    ASSERT_NO_FATAL_FAILURE(plant_own(target, pipe, "/dev/null", reader));
    ASSERT_EQ(::lchown(target.c_str(), kNobody, kNobody), 0);
    const RunResult r = run(kOutputs[2], kNobody);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Bestand ontsleuteld naar: shared/proj.zip\n"));
    if (pipe) {
      std::string got(plain.size() + 1, '\0');
      EXPECT_EQ(::read(reader.get(), got.data(), got.size()), static_cast<ssize_t>(plain.size()));
      got.resize(plain.size());
      EXPECT_TRUE(got == plain);
      EXPECT_TRUE(S_ISFIFO(lstat_of(target).st_mode));
    } else {
      EXPECT_EQ(std::filesystem::read_symlink(target), "/dev/null");
    }
    EXPECT_EQ(test::listing(shared_), std::vector<std::string>{"proj.zip"});
  }
}

// private.key is only ever a new regular file of the user's own with mode
// 0600: the user's own pipe or link to a device under its name is replaced,
// not written through, and the device stays as it was.
TEST_F(SharedFolder, APrivateKeyIsNeverWrittenThroughTheUsersOwnPipeOrLink) {
  const std::string target = shared_ + "/private.key";
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link to /dev/full");
    std::filesystem::remove(shared_ + "/public.key");
    util::Fd reader;
    ASSERT_NO_FATAL_FAILURE(plant_own(target, pipe, "/dev/full", reader));
    const RunResult r = run(kOutputs[0], kRoot);
    ASSERT_EQ(r.status, 0) << r.err;
    const struct stat st = lstat_of(target);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::read_file(target).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    if (pipe) expect_nothing_read(reader);
    struct stat full{};
    ASSERT_EQ(::stat("/dev/full", &full), 0);
    EXPECT_TRUE(S_ISCHR(full.st_mode));
  }
}

// ---------------------------------------------------------------------------
// make's lock: a file of the user's own in the output folder, which no other
// user can open, hold or plant for them.

std::string lock_of(uid_t user) { return fmt::format(".vorbix-make-{}.lock", user); }

struct LockCase {
  const char* name;
  uid_t owner;  // of the entry planted under nobody's lock name
  enum Kind { kFile, kLink, kPipe } kind;
  mode_t mode;  // a file's
  bool foreign;  // refused as another user's lock; else as no lock of the user's own
};
const LockCase kLockCases[] = {
    {"AnotherUsersFile", kDaemon, LockCase::kFile, 0600, true},
    {"AnotherUsersLink", kDaemon, LockCase::kLink, 0, true},
    {"AnotherUsersPipe", kDaemon, LockCase::kPipe, 0, true},
    {"TheUsersOwnLink", kNobody, LockCase::kLink, 0, false},
    {"TheUsersOwnFileOthersMayOpen", kNobody, LockCase::kFile, 0644, false},
};

// An entry under the lock's name that is not a lock file of the user's own
// fails make at once with its message, before anything is written, and is
// never opened for writing or followed: the link's target is not created,
// the pipe's reader gets nothing, the entry stays as it was.
TEST_F(SharedFolder, AnEntryUnderTheLockNameThatIsNotTheUsersOwnLockIsRefused) {
  const std::string lock = lock_of(kNobody);
  const std::string path = shared_ + "/" + lock;
  const std::string target = dir_ / "target";
  for (const LockCase& c : kLockCases) {
    SCOPED_TRACE(c.name);
    util::Fd reader;
    switch (c.kind) {
      case LockCase::kFile:
        test::write_file(path, "");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        break;
      case LockCase::kLink:
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      case LockCase::kPipe:
        ASSERT_NO_FATAL_FAILURE(plant_pipe(path, 0666, reader));
        break;
    }
    ASSERT_EQ(::lchown(path.c_str(), c.owner, c.owner), 0);
    const struct stat before = lstat_of(path);
    const RunResult r = run(kOutputs[4], kNobody);
    EXPECT_EQ(r.status, 1);
    const std::string shown = "shared/" + lock;
    EXPECT_THAT(r.err, HasSubstr(c.foreign
        ? "Error: Het vergrendelbestand '" + shown + "' is van een andere gebruiker (daemon), "
          "niet van u; make gebruikt het niet: verwijder het of kies een andere map\n"
        : "Error: '" + shown + "' is geen vergrendelbestand dat alleen van u is (een gewoon "
          "bestand met modus 0600); make gebruikt het niet: verwijder het of kies een andere map\n"));
    EXPECT_EQ(test::listing(shared_), std::vector<std::string>{lock});
    const struct stat after = lstat_of(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(test::exists(target));
    if (c.kind == LockCase::kPipe) expect_nothing_read(reader);
    std::filesystem::remove(path);
  }
}

// Neither a lock on the shared folder itself (anyone who may read it can
// take one) nor another user's make there, holding its own lock file,
// holds up the user's make; the other user's lock file stays theirs.
TEST_F(SharedFolder, NeitherAReaderOfTheFolderNorAnotherUsersMakeHoldsMakeUp) {
  const util::Fd folder(::open(shared_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);
  const std::string theirs = shared_ + "/" + lock_of(kDaemon);
  const util::Fd held(::open(theirs.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::fchown(held.get(), kDaemon, kDaemon), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const RunResult r = run(kOutputs[4], kNobody);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(kOutputs[4].success));
  EXPECT_EQ(test::listing(shared_), (std::vector<std::string>{lock_of(kDaemon), "proj.bin", "proj.csv",
                                                              "proj.json", "proj.zip"}));
  EXPECT_EQ(lstat_of(theirs).st_uid, kDaemon);
}

// ---------------------------------------------------------------------------
// A running command holds secrets (here the session key it is about to read):
// it is not dumpable from its start, so its /proc files are root's, not its
// user's (no other process of that user may read its memory or ptrace it),
// and its core file limit is 0.

std::string proc_text(pid_t pid, const char* file) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SharedFolder, ARunningCommandIsNotDumpableAndWritesNoCore) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const std::string log = dir_ / "log";
  const std::string id = std::to_string(kNobody);
  std::vector<std::string> args = {"setpriv", "--reuid", id, "--regid", id, "--clear-groups", VORBIX_BIN,
                                   "--input-folder", deposit_->dir / "in", "--output-folder", "shared",
                                   "decrypt", "proj.bin", "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(input[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(dir_.path().c_str()) != 0) {
      ::_exit(126);
    }
    ::execvp("setpriv", argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  util::Fd writer(input[1]);
  // Waits for the command to be blocked reading its standard input (the
  // read system call, 0, on descriptor 0) as nobody.
  const std::string program = std::filesystem::canonical(VORBIX_BIN);
  const bool blocked = test::eventually(
      [&] {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
        return !ec && exe == program && proc_text(pid, "syscall").starts_with("0 0x0 ");
      },
      [](bool seen) { return seen; });
  EXPECT_TRUE(blocked) << proc_text(pid, "syscall") << test::read_file(log);
  if (blocked) {
    EXPECT_THAT(proc_text(pid, "status"), HasSubstr("\nUid:\t" + id + "\t" + id + "\t"));
    // (/proc/PID itself, world-readable, stays the user's.)
    for (const char* file : {"/mem", "/environ", "/maps", "/fd"}) {
      struct stat st{};
      ASSERT_EQ(::stat(fmt::format("/proc/{}{}", pid, file).c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_uid, kRoot) << file;
    }
    EXPECT_THAT(proc_text(pid, "limits"),
                testing::ContainsRegex("\nMax core file size +0 +0 +bytes"));
  }
  // The key given, the command goes on to its end as it would have.
  util::write_all(writer.get(), deposit_->session_key + "\n");
  writer.close();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << test::read_file(log);
  EXPECT_THAT(test::read_file(log), HasSubstr("Bestand ontsleuteld naar: shared/proj.zip\n"));
  EXPECT_EQ(test::read_file(shared_ + "/proj.zip"), test::read_file(deposit_->dir / "in/proj.zip"));
}

// cert keeps the user's own earlier pair under numbered names, and those
// names follow the same rules: another user's pipe, link or file planted
// under a kept name gets nothing and stays as it was (the pair goes to the
// next number), and another user's file under private.key is no key of the
// user's: it is replaced, not kept.
TEST_F(SharedFolder, KeptNamesGiveAnotherUserNothing) {
  for (const Attack& attack : kAttacks) {
    SCOPED_TRACE(attack.name);
    std::filesystem::remove_all(shared_);
    test::make_dirs(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    const RunResult first = run(kOutputs[0], kNobody);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string earlier = test::read_file(shared_ + "/private.key");
    const std::string target = shared_ + "/private.key.~1~";
    const std::string loot = dir_ / "loot";
    util::Fd reader;
    ASSERT_NO_FATAL_FAILURE(plant(attack.planted, target, loot, kDaemon, reader));
    const struct stat before = lstat_of(target);

    const RunResult r = run(kOutputs[0], kNobody);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Vorige sleutels bewaard als shared/private.key.~2~ en shared/public.key.~2~\n"));
    if (attack.planted == Planted::kPipe) expect_nothing_read(reader);
    if (attack.planted == Planted::kLinkToReadableFile) {
      EXPECT_EQ(test::read_file(loot), "");
    }
    const struct stat after = lstat_of(target);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, kDaemon);
    if (attack.planted == Planted::kFile) {
      EXPECT_EQ(test::read_file(target), "planted\n");
    }
    EXPECT_EQ(test::read_file(shared_ + "/private.key.~2~"), earlier);
    const struct stat kept = lstat_of(shared_ + "/private.key.~2~");
    EXPECT_EQ(kept.st_uid, kNobody);
    EXPECT_EQ(kept.st_mode & 07777, 0600u);
  }

  // Root over another user's file under private.key: replaced, not kept.
  std::filesystem::remove_all(shared_);
  test::make_dirs(shared_);
  ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
  test::write_file(shared_ + "/private.key", "planted\n");
  ASSERT_EQ(::chown((shared_ + "/private.key").c_str(), kNobody, kNobody), 0);
  const RunResult r = run(kOutputs[0], kRoot);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Vorige sleutels")));
  EXPECT_EQ(test::listing(shared_), (std::vector<std::string>{"private.key", "public.key"}));
  EXPECT_EQ(lstat_of(shared_ + "/private.key").st_uid, kRoot);
}

}  // namespace
}  // namespace vorbix
