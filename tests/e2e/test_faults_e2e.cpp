// Faults through the built program: output that cannot be written, input
// that cannot be read, a deposit service that misbehaves, bad key files and
// damaged containers. Every failure must end with a clear error and exit
// status 1, print no success message and lose nothing that was there before.
// Then the secrets: a private key is its owner's alone whatever the umask,
// and no file a deposit leaves behind holds its session key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/hex.hpp"
#include "support/loopback.hpp"
#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::RawServer;
using test::RunResult;
using test::ScriptedServer;
using test::TempDir;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// ---------------------------------------------------------------------------
// Helpers

using Env = std::map<std::string, std::optional<std::string>>;

RunResult vorbix(const std::string& cwd, std::vector<std::string> args, Env env = {}) {
  args.insert(args.begin(), VORBIX_BIN);
  env.try_emplace("VORBIX_HOST", std::nullopt);
  env.try_emplace("VORBIX_KEY", std::nullopt);
  return test::run(args, {.cwd = cwd, .env = env, .timeout_seconds = 90});
}

using test::quote;

// What a folder holds, entry by entry, links not followed: the kind, the
// mode bits and the contents (a file's bytes, a link's target).
struct Entry {
  char kind;
  unsigned mode;
  std::string data;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const std::string& root) {
  Snapshot out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    Entry entry{'?', static_cast<unsigned>(st.st_mode & 07777), {}};
    if (S_ISREG(st.st_mode)) {
      entry = {'f', entry.mode, test::read_file(path)};
    } else if (S_ISLNK(st.st_mode)) {
      entry = {'l', entry.mode, std::filesystem::read_symlink(path).string()};
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    } else if (S_ISFIFO(st.st_mode)) {
      entry.kind = 'p';
    } else if (S_ISSOCK(st.st_mode)) {
      entry.kind = 's';
    }
    out[path.substr(root.size())] = entry;
  }
  return out;
}

// Every entry of `before` is still there, unchanged.
void expect_nothing_lost(const Snapshot& before, const std::string& root) {
  const Snapshot after = snapshot(root);
  for (const auto& [path, entry] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << path << " is gone";
    } else if (!(it->second == entry)) {
      ADD_FAILURE() << path << " has changed";
    }
  }
}

// The standard error of a failed run: exactly `err`, or starting with it
// when it ends in "…".
void expect_error(const RunResult& r, const std::string& err) {
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  if (err.ends_with("…")) {
    EXPECT_THAT(r.err, StartsWith(err.substr(0, err.size() - 3)));
  } else {
    EXPECT_EQ(r.err, err);
  }
}

// /dev/full stands for a full disk; whatever a run does to links to it, the
// device itself must stay as it is.
void expect_full_device_intact() {
  static const unsigned mode = [] {
    struct stat st{};
    return ::stat("/dev/full", &st) == 0 ? static_cast<unsigned>(st.st_mode) : 0u;
  }();
  struct stat st{};
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_mode, mode);
}

void link_to(const std::string& target, const std::string& link) {
  test::make_dirs(std::filesystem::path(link).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Key files made once per build and shared by the tests (they run as
// separate processes): 2048-bit pairs for the notary and the licensor, and
// the bad private keys.
struct Keys {
  std::string notary_private, notary_public, notary_pem, licensor_private;
  std::string truncated, encrypted_pkcs8, encrypted_traditional;
};

const Keys& keys() {
  static const Keys made = [] {
    const std::string dir = std::string(VORBIX_BUILD_DIR) + "/e2e-fault-keys";
    if (!test::exists(dir + "/done")) {
      // Made aside and renamed into place: a test process running at the same
      // time either wins the rename or uses the winner's folder.
      char templ[] = "/tmp/vorbix-fault-keys-XXXXXX";
      const std::string tmp = ::mkdtemp(templ);
      const auto r = test::sh(
          "openssl genrsa -out notary.key 2048 2>/dev/null && "
          "openssl rsa -in notary.key -pubout -out notary.pub 2>/dev/null && "
          "openssl genrsa -out licensor.key 2048 2>/dev/null && "
          "head -c 900 notary.key > truncated.key && "
          "openssl pkcs8 -topk8 -in notary.key -passout pass:geheim -out pkcs8.key && "
          "openssl rsa -in notary.key -aes256 -passout pass:geheim -traditional "
          "-out traditional.key 2>/dev/null && touch done",
          {.cwd = tmp});
      if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
      if (::rename(tmp.c_str(), dir.c_str()) != 0) std::filesystem::remove_all(tmp);
    }
    Keys k;
    k.notary_private = dir + "/notary.key";
    k.notary_public = dir + "/notary.pub";
    k.notary_pem = test::read_file(k.notary_public);
    k.licensor_private = dir + "/licensor.key";
    k.truncated = dir + "/truncated.key";
    k.encrypted_pkcs8 = dir + "/pkcs8.key";
    k.encrypted_traditional = dir + "/traditional.key";
    return k;
  }();
  return made;
}

// A deposit service that answers every request for deposit data well.
ScriptedServer::Answer deposit_data() {
  const nlohmann::json body = {{"DEPOT", "D-7"}, {"KEY", keys().notary_pem}, {"CERTIFICAAT", "N7"}};
  return {200, body.dump(), "application/json"};
}

using test::pseudo_random;

constexpr const char* kMakeSuccess = "Depot-object voor depot";
constexpr const char* kDecryptSuccess = "Bestand ontsleuteld naar";
constexpr const char* kFromAnnouncementSuccess = "Bestand ontsleuteld uit aanmeldbericht";

// A folder with a source tree proj/, and a deposit of it made by `make`:
// in/proj.{zip,bin,csv,json} with the notary's key as in/private-N7.key, and
// its session key.
class Faults : public testing::Test {
 protected:
  void SetUp() override {
    expect_full_device_intact();  // notes its mode before any run
    test::write_file(dir_ / "proj/a.txt", "alpha\n");
    test::write_file(dir_ / "proj/sub/b.txt", "bravo bravo\n");
    test::make_dirs(dir_ / "in");
    ScriptedServer service(deposit_data());
    const auto made = vorbix(dir_.path(), {"--output-folder", "in", service.url(), "make", "7", "proj"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::filesystem::copy_file(keys().notary_private, dir_ / "in/private-N7.key");
    std::filesystem::copy_file(keys().licensor_private, dir_ / "in/licensor.key");
    const auto announcement = nlohmann::json::parse(test::read_file(dir_ / "in/proj.json"));
    object_key_ = announcement["KEY"].get<std::string>();
    const auto key = vorbix(dir_.path(), {"key", object_key_, keys().notary_private});
    ASSERT_EQ(key.status, 0) << key.err;
    session_key_ = key.out.substr(key.out.rfind(": ") + 2, 64);
    test::make_dirs(dir_ / "out");
  }

  std::vector<std::string> decrypt_args(const std::string& key) const {
    return {"--input-folder", "in", "--output-folder", "out", "decrypt", "proj.bin", key};
  }

  TempDir dir_;
  std::string object_key_;
  std::string session_key_;
};

// ---------------------------------------------------------------------------
// Output that cannot be written: a full disk (a link to /dev/full) or a
// missing output folder. The decrypt and cert commands' missing folders are
// in their own tests.

TEST_F(Faults, OutputThatCannotBeWritten) {
  ScriptedServer service(deposit_data());
  const std::string enospc = "Error: No space left on device\n";
  const std::string enoent = "Error: No such file or directory\n";
  const std::vector<std::string> make = {"--output-folder", "out", service.url(), "make", "7", "proj"};
  const std::vector<std::string> from_announcement = {"--input-folder", "in", "--output-folder",
                                                      "out", "from-announcement", "proj.json"};
  struct Case {
    const char* name;
    std::string full;  // the output file that is a link to /dev/full
    std::vector<std::string> args;
    std::string err;
    std::string success;  // what the run must not print
  };
  const std::vector<Case> cases = {
      {"FingerprintOnAFullDisk", "out/proj.csv", {"--output-folder", "out", "fingerprint", "proj"},
       enospc, "Fingerprint created"},
      {"FingerprintIntoAMissingFolder", "", {"--output-folder", "missing", "fingerprint", "proj"},
       enoent, "Fingerprint created"},
      {"MakeArchiveOnAFullDisk", "out/proj.zip", make, enospc, kMakeSuccess},
      {"MakeObjectOnAFullDisk", "out/proj.bin", make, enospc, kMakeSuccess},
      {"MakeFingerprintOnAFullDisk", "out/proj.csv", make, enospc, kMakeSuccess},
      {"MakeAnnouncementOnAFullDisk", "out/proj.json", make, enospc, kMakeSuccess},
      {"MakeIntoAMissingFolder", "",
       {"--output-folder", "missing", service.url(), "make", "7", "proj"}, enoent, kMakeSuccess},
      // "*": the end of the container was met before the write.
      {"DecryptOnAFullDisk", "out/proj.zip", decrypt_args(session_key_), "*" + enospc,
       kDecryptSuccess},
      {"FromAnnouncementOnAFullDisk", "out/proj.zip", from_announcement, "*" + enospc,
       kFromAnnouncementSuccess},
      {"FromAnnouncementIntoAMissingFolder", "",
       {"--input-folder", "in", "--output-folder", "missing", "from-announcement", "proj.json"},
       enoent, kFromAnnouncementSuccess},
      // (A link to /dev/full named private.key is replaced by a new file, never
      // written through: see the shared-folder tests.)
      {"CertPublicKeyOnAFullDisk", "out/public.key", {"--output-folder", "out", "cert"}, enospc,
       "Certificaat opgeslagen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "out");
    test::make_dirs(dir_ / "out");
    if (!c.full.empty()) link_to("/dev/full", dir_ / c.full);
    const Snapshot before = snapshot(dir_.path());
    const auto r = vorbix(dir_.path(), c.args);
    expect_error(r, c.err);
    EXPECT_THAT(r.out, Not(HasSubstr(c.success)));
    expect_nothing_lost(before, dir_.path());
    expect_full_device_intact();
  }
}

// The result itself cannot be shown: standard output is a full disk.
TEST_F(Faults, AResultThatCannotBeShownIsAFailure) {
  const auto r = test::sh(quote(VORBIX_BIN) + " --output-folder out fingerprint proj > /dev/full",
                          {.cwd = dir_.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No space left on device\n");
}

// ---------------------------------------------------------------------------
// Input that cannot be read.

TEST_F(Faults, AFolderWhereAFileIsExpected) {
  test::make_dirs(dir_ / "in/folder.bin");
  test::make_dirs(dir_ / "in/folder.json");
  test::make_dirs(dir_ / "in/folder.key");
  test::make_dirs(dir_ / "folder-object");
  std::filesystem::copy_file(dir_ / "in/proj.json", dir_ / "folder-object/proj.json");
  std::filesystem::copy_file(dir_ / "in/private-N7.key", dir_ / "folder-object/private-N7.key");
  test::make_dirs(dir_ / "folder-object/proj.bin");
  test::write_file(dir_ / "out/folder.zip", "an archive from before");
  ScriptedServer service({200, "ontvangen", "text/plain"});
  const std::string eisdir = "Error: Is a directory\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    std::string success;
  };
  const std::vector<Case> cases = {
      {"DecryptObject",
       {"--input-folder", "in", "--output-folder", "out", "decrypt", "folder.bin", session_key_},
       eisdir, kDecryptSuccess},
      {"KeyFile", {"key", object_key_, "in/folder.key"}, eisdir, "Ontsleutelde sessie key"},
      {"SendAnnouncement",
       {"--input-folder", "in", service.url(), "send", "folder.json", "licensor.key"}, eisdir,
       "ontvangen"},
      {"SendKeyFile", {"--input-folder", "in", service.url(), "send", "proj.json", "folder.key"},
       eisdir, "ontvangen"},
      {"FromAnnouncementAnnouncement",
       {"--input-folder", "in", "--output-folder", "out", "from-announcement", "folder.json"},
       eisdir, kFromAnnouncementSuccess},
      {"FromAnnouncementObject",
       {"--input-folder", "folder-object", "--output-folder", "out", "from-announcement",
        "proj.json"},
       eisdir, kFromAnnouncementSuccess},
      // And the other way round: a file where a folder is expected.
      {"FingerprintOfAFile", {"--output-folder", "out", "fingerprint", "in/proj.json"},
       "Error: 'in/proj.json': Not a directory\n", "Fingerprint created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot before = snapshot(dir_.path());
    const auto r = vorbix(dir_.path(), c.args);
    expect_error(r, c.err);
    EXPECT_THAT(r.out, Not(HasSubstr(c.success)));
    expect_nothing_lost(before, dir_.path());
  }
  EXPECT_TRUE(service.requests().empty());
}

// A named pipe, a socket and symbolic link loops in a source tree are
// skipped by the walk and by the archive: nothing opens them, so nothing
// waits for a writer that never comes.
TEST_F(Faults, PipesSocketsAndLinkLoopsInASourceTreeAreSkipped) {
  ASSERT_EQ(::mkfifo((dir_ / "proj/pipe").c_str(), 0644), 0);
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ / "proj/sock";
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  link_to("self", dir_ / "proj/self");   // a link to itself
  link_to("..", dir_ / "proj/sub/up");   // a link back to its ancestor
  ScriptedServer service(deposit_data());

  const auto fingerprint = vorbix(dir_.path(), {"--output-folder", "out", "fingerprint", "proj"});
  ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
  for (const std::string line : {"   Skipping: proj/pipe (not a file or directory)\n",
                                 "   Skipping: proj/sock (not a file or directory)\n",
                                 "   Skipping: proj/self (not a file or directory)\n",
                                 "   Skipping: proj/sub/up (symbolic link loop)\n"}) {
    EXPECT_THAT(fingerprint.out, HasSubstr(line));
  }
  const std::string csv = test::read_file(dir_ / "out/proj.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;

  const auto made = vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "proj"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.out, HasSubstr(kMakeSuccess));
  const auto entries = test::sh("unzip -Z1 out/proj.zip | sort", {.cwd = dir_.path()});
  EXPECT_EQ(entries.out, "proj/a.txt\nproj/sub/b.txt\n");
}

// A file that disappears between the listing of its folder and its reading
// (made to vanish at the moment it is opened) ends the walk with an error.
TEST_F(Faults, AFileThatVanishesDuringTheWalk) {
  ScriptedServer service(deposit_data());
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The preloaded library comes before the sanitizer's runtime.
  asan += ":verify_asan_link_order=0";
  const Env env = {{"LD_PRELOAD", VORBIX_VANISH_LIB},
                   {"VORBIX_TEST_VANISH", "b.txt"},
                   {"ASAN_OPTIONS", asan}};
  // One way a run may end: its error, and an output it must not leave.
  struct Outcome {
    std::string err;
    std::string not_written;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<Outcome> outcomes;
    std::string success;
  };
  const Outcome inventory = {"Error: Checksum of 'proj/sub/b.txt' failed: No such file or directory\n",
                             "out/proj.csv"};
  const std::vector<Case> cases = {
      {"Fingerprint", {"--output-folder", "out", "fingerprint", "proj"}, {inventory}, "Done"},
      // make lists the tree once and reads each file once, for the archive
      // and the inventory at once: the file vanishes when the archive opens
      // it, which fails naming it before the deposit object is written.
      {"Make",
       {"--output-folder", "out", service.url(), "make", "7", "proj"},
       {{"Error: 'proj/sub/b.txt': No such file or directory\n", "out/proj.bin"}},
       kMakeSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "out");
    test::make_dirs(dir_ / "out");
    test::write_file(dir_ / "proj/sub/b.txt", "bravo bravo\n");
    Snapshot before = snapshot(dir_.path());
    before.erase("/proj/sub/b.txt");
    const auto r = vorbix(dir_.path(), c.args, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto outcome = std::find_if(c.outcomes.begin(), c.outcomes.end(),
                                      [&](const Outcome& o) { return o.err == r.err; });
    ASSERT_NE(outcome, c.outcomes.end()) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr(c.success)));
    EXPECT_FALSE(test::exists(dir_ / "proj/sub/b.txt"));
    EXPECT_FALSE(test::exists(dir_ / outcome->not_written));
    expect_nothing_lost(before, dir_.path());
  }
}

// What is opened is what was listed: a file that another process turns into
// a named pipe between the listing and the reading is skipped by the archive
// and the inventory alike, never waited on; one that grows while make reads
// it is refused, naming it, before anything is announced. The same with the
// archive's entries deflated.
TEST_F(Faults, AFileChangedBetweenListingAndReading) {
  ScriptedServer service(deposit_data());
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += ":verify_asan_link_order=0";  // the preloaded library comes first
  const auto preloaded = [&](const char* fault) {
    return Env{{"LD_PRELOAD", VORBIX_VANISH_LIB}, {fault, "b.txt"}, {"ASAN_OPTIONS", asan}};
  };
  const std::vector<std::string> make = {"--output-folder", "out", service.url(), "make", "7", "proj"};
  std::vector<std::string> make_deflated = make;
  make_deflated.push_back("--compress");
  const std::string skipped = "   Skipping: proj/sub/b.txt (not a file or directory)\n";

  for (const auto& args :
       {make, make_deflated, std::vector<std::string>{"--output-folder", "out", "fingerprint", "proj"}}) {
    SCOPED_TRACE(args.back());
    std::filesystem::remove_all(dir_ / "out");
    test::make_dirs(dir_ / "out");
    std::filesystem::remove(dir_ / "proj/sub/b.txt");
    test::write_file(dir_ / "proj/sub/b.txt", "bravo bravo\n");
    const auto r = vorbix(dir_.path(), args, preloaded("VORBIX_TEST_FIFO"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(skipped));
    EXPECT_EQ(test::read_file(dir_ / "out/proj.csv"),
              "folder,file,size,hash\nproj,a.txt,6,9f9f90dbe3e5ee1218c86b8839db1995\n");
    if (args != make && args != make_deflated) continue;
    // The deposit made with the pipe in the file's place holds together.
    EXPECT_EQ(vorbix(dir_ / "out", {"verify", "proj.json"}).status, 0);
    EXPECT_EQ(test::sh("unzip -Z1 out/proj.zip", {.cwd = dir_.path()}).out, "proj/a.txt\n");
  }

  for (const auto& args : {make, make_deflated}) {
    SCOPED_TRACE(args.back());
    std::filesystem::remove_all(dir_ / "out");
    test::make_dirs(dir_ / "out");
    std::filesystem::remove(dir_ / "proj/sub/b.txt");
    test::write_file(dir_ / "proj/sub/b.txt", "bravo bravo\n");
    const auto grown = vorbix(dir_.path(), args, preloaded("VORBIX_TEST_GROW"));
    expect_error(grown, "Error: 'proj/sub/b.txt' veranderde terwijl het depot gemaakt werd; probeer "
                        "het opnieuw\n");
    EXPECT_EQ(test::read_file(dir_ / "proj/sub/b.txt"), "bravo bravo\none more line\n");
    for (const char* f : {"out/proj.zip", "out/proj.bin", "out/proj.csv", "out/proj.json"}) {
      EXPECT_FALSE(test::exists(dir_ / f)) << f;
    }
  }
}

// A file that another thread keeps appending to while make runs gives
// either a deposit that verifies whole or the refusal that names it; never
// an announced deposit whose inventory differs from its archive. Deflated,
// the file is read in pieces on several threads.
TEST_F(Faults, AFileGrowingWhileMakeRunsNeverGivesABrokenDeposit) {
  ScriptedServer service(deposit_data());
  for (const char* entries : {"stored", "--compress"}) {
    SCOPED_TRACE(entries);
    std::filesystem::remove_all(dir_ / "out");
    test::make_dirs(dir_ / "out");
    test::write_file(dir_ / "proj/log.txt", pseudo_random(8 << 20));
    std::atomic<bool> stop{false};
    std::jthread writer([&] {
      const int fd = ::open((dir_ / "proj/log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return;
      const std::string line = "another line of the log\n";
      while (!stop && ::write(fd, line.data(), line.size()) > 0) {
      }
      ::close(fd);
    });
    std::vector<std::string> args = {"--output-folder", "out", service.url(), "make", "7", "proj"};
    if (entries[0] == '-') args.push_back(entries);
    const auto r = vorbix(dir_.path(), args);
    stop = true;
    writer.join();
    if (r.status == 0) {
      const auto v = vorbix(dir_ / "out", {"verify", "proj.json"});
      EXPECT_EQ(v.status, 0) << v.out;
    } else {
      EXPECT_EQ(r.err, "Error: 'proj/log.txt' veranderde terwijl het depot gemaakt werd; probeer "
                       "het opnieuw\n");
      EXPECT_FALSE(test::exists(dir_ / "out/proj.json"));
    }
  }
}

// ---------------------------------------------------------------------------
// The deposit service.

// One scripted service per case; the url is where the client is sent.
struct Service {
  std::unique_ptr<ScriptedServer> scripted;
  std::unique_ptr<RawServer> raw;
  std::string url;
};

using ServiceFactory = std::function<Service()>;

ServiceFactory refusing() {
  return [] {
    Service s;
    // A port that was free a moment ago.
    s.url = RawServer(std::string{}).url();
    return s;
  };
}

ServiceFactory raw(std::string reply, RawServer::Then then) {
  return [reply, then] {
    Service s;
    s.raw = std::make_unique<RawServer>(reply, then);
    s.url = s.raw->url();
    return s;
  };
}

ServiceFactory scripted(int status, std::string body, std::string type) {
  return [status, body, type] {
    Service s;
    s.scripted = std::make_unique<ScriptedServer>(ScriptedServer::Answer{status, body, type});
    s.url = s.scripted->url();
    return s;
  };
}

const std::string kCutOff =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
    "{\"DEPOT\":\"D-7\",";
const std::string kEndless = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
const std::string kHtml =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
    "Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
const std::string kDecoding = "Error: error decoding response body\n\nCaused by:\n    ";

// A one-cause text as the error report shows it: its later lines indented.
std::string as_cause(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\n    ") : std::string(1, c);
  return out;
}

struct ServiceCase {
  const char* name;
  ServiceFactory service;
  std::string err;  // "{url}" stands for the request's URL
};

TEST_F(Faults, MakeWithAMisbehavingService) {
  const std::vector<ServiceCase> cases = {
      {"ConnectionRefused", refusing(),
       "Error: error sending request for url ({url})\n\nCaused by:\n    …"},
      {"ResetInTheMiddleOfTheAnswer", raw(kCutOff, RawServer::Then::kReset),
       "Error: error sending request for url ({url})\n\nCaused by:\n    …"},
      // The deposit data is a few kilobytes: an answer past 1 MiB is read
      // no further.
      {"AnAnswerThatNeverEnds", raw(kEndless, RawServer::Then::kSendForever),
       kDecoding + "response body larger than 1 MiB\n"},
      {"FiftyMegabytesOfGarbage", scripted(200, "\x01" + pseudo_random(50 << 20), "text/plain"),
       kDecoding + "response body larger than 1 MiB\n"},
      {"AKilobyteOfGarbage", scripted(200, "\x01" + pseudo_random(1 << 10), "text/plain"),
       kDecoding + "syntax error while parsing value - invalid literal; last read: '<U+0001>' at "
                   "line 1 column 1\n"},
      {"AMegabyteOfBrackets", scripted(200, std::string(1 << 20, '['), "application/json"),
       kDecoding + "nested deeper than 128 levels at line 1 column 129\n"},
      {"InvalidUtf8", scripted(200, "{\"DEPOT\":\"D-\xff\",\"KEY\":\"k\",\"CERTIFICAAT\":\"C\"}",
                               "application/json"),
       kDecoding + "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
                   "last read: '\"D-\xff' at line 1 column 13\n"},
      {"AnHtmlErrorPage", scripted(502, kHtml, "text/html"),
       kDecoding + "syntax error while parsing value - invalid literal; last read: '<' at line 1 "
                   "column 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Service service = c.service();
    const Snapshot before = snapshot(dir_.path());
    const auto r = vorbix(dir_.path(), {"--output-folder", "out", service.url, "make", "7", "proj"});
    std::string err = c.err;
    if (const auto at = err.find("{url}"); at != std::string::npos) {
      err.replace(at, 5, service.url + "api/v1/staging/7");
    }
    expect_error(r, err);
    EXPECT_THAT(r.out, Not(HasSubstr(kMakeSuccess)));
    // The service is asked before anything is written.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "out"));
    expect_nothing_lost(before, dir_.path());
  }
}

TEST_F(Faults, SendWithAMisbehavingService) {
  const std::vector<ServiceCase> cases = {
      {"ConnectionRefused", refusing(),
       "Error: error sending request for url ({url})\n\nCaused by:\n    …"},
      {"ResetInTheMiddleOfTheAnswer", raw(kCutOff, RawServer::Then::kReset),
       "Error: Failed to read response: …"},
      {"AnAnswerThatNeverEnds", raw(kEndless, RawServer::Then::kSendForever),
       "Error: Failed to read response: response body larger than 64 MiB\n"},
      // A refusal names the status and the start of what the service said.
      {"FiftyMegabytesOfGarbageWithAnErrorStatus",
       scripted(500, pseudo_random(50 << 20), "application/octet-stream"),
       "Error: Failed to send announcement\n\nCaused by:\n    status 500: …"},
      {"AnHtmlErrorPage", scripted(502, kHtml, "text/html"),
       "Error: Failed to send announcement\n\nCaused by:\n    " +
           as_cause("status 502: " + kHtml) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Service service = c.service();
    const Snapshot before = snapshot(dir_.path());
    const auto r =
        vorbix(dir_.path(), {"--input-folder", "in", service.url, "send", "proj.json", "licensor.key"});
    std::string err = c.err;
    if (const auto at = err.find("{url}"); at != std::string::npos) {
      err.replace(at, 5, service.url + "api/v1/announce");
    }
    expect_error(r, err);
    EXPECT_EQ(test::after_header(r.out), "");
    expect_nothing_lost(before, dir_.path());
  }

  // An answer in invalid UTF-8 is no failure: its bad bytes are replaced.
  ScriptedServer latin({200, "ontvangen \xff", "text/plain"});
  const auto r =
      vorbix(dir_.path(), {"--input-folder", "in", latin.url(), "send", "proj.json", "licensor.key"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::after_header(r.out), "ontvangen \xEF\xBF\xBD\n");
}

// ---------------------------------------------------------------------------
// Keys and containers.

// Bad private keys fail in the key reader, before anything is decrypted,
// written or sent; an encrypted key without a way to ask for its passphrase
// (no terminal, no --passphrase-file) or with a wrong one fails at once,
// naming the key file.
TEST_F(Faults, BadPrivateKeys) {
  ScriptedServer service({200, "ontvangen", "text/plain"});
  test::write_file(dir_ / "out/proj.zip", "an archive from before");
  test::write_file(dir_ / "wrong.txt", "fout\n");
  const std::string no_way = "' is met een wachtwoord beveiligd en er is geen terminal om ernaar te "
                             "vragen; geef het met --passphrase-file BESTAND\n";
  struct BadKey {
    const char* name;
    std::string file;
    std::vector<std::string> options;  // before the command
    std::string err;                   // "…" at the end: the start of it
  };
  const std::vector<BadKey> bad_keys = {
      {"Truncated", keys().truncated, {}, "Error: error:…"},
      {"EncryptedPkcs8", keys().encrypted_pkcs8, {}, "Error: '" + keys().encrypted_pkcs8 + no_way},
      {"EncryptedTraditional", keys().encrypted_traditional, {},
       "Error: '" + keys().encrypted_traditional + no_way},
      {"WrongPassphrase", keys().encrypted_pkcs8, {"--passphrase-file", "wrong.txt"},
       "Error: Het wachtwoord voor '" + keys().encrypted_pkcs8 + "' is onjuist\n\nCaused by:…"},
      {"PassphraseFileMissing", keys().encrypted_pkcs8, {"--passphrase-file", "missing.txt"},
       "Error: No such file or directory\n"},
      {"PublicKey", keys().notary_public, {}, "Error: error:…"},
  };
  struct Command {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> args;
    std::string success;
  };
  const std::vector<Command> commands = {
      {"Key", [&](const std::string& k) { return std::vector<std::string>{"key", object_key_, k}; },
       "Ontsleutelde sessie key"},
      {"Send",
       [&](const std::string& k) {
         return std::vector<std::string>{"--input-folder", "in", service.url(), "send",
                                         "proj.json", k};
       },
       "ontvangen"},
      {"FromAnnouncement",
       [&](const std::string& k) {
         return std::vector<std::string>{"--input-folder",    "in",        "--output-folder", "out",
                                         "from-announcement", "proj.json", k};
       },
       kFromAnnouncementSuccess},
  };
  for (const auto& bad : bad_keys) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(bad.name) + " " + command.name);
      const Snapshot before = snapshot(dir_.path());
      std::vector<std::string> args = bad.options;
      for (const auto& a : command.args(bad.file)) args.push_back(a);
      const auto r = vorbix(dir_.path(), args);
      expect_error(r, bad.err);
      EXPECT_THAT(r.out, Not(HasSubstr(command.success)));
      EXPECT_THAT(r.out, Not(HasSubstr("Ontsleutel session key met")));
      expect_nothing_lost(before, dir_.path());
    }
  }
  EXPECT_TRUE(service.requests().empty());
}

// Every failed decryption leaves an existing archive at the output byte for
// byte, and nothing beside it.
TEST_F(Faults, FailedDecryptionsLeaveTheExistingArchive) {
  const std::string container = test::read_file(dir_ / "in/proj.bin");
  ASSERT_GT(container.size(), 48u);
  const std::string size_plus_one = [&] {
    std::string c = container;
    // The plain size is little-endian: one more, carried into the next byte.
    if (++c[0] == 0) ++c[1];
    return c;
  }();
  std::string header_only = container.substr(0, 32);
  std::string flipped = container;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
  std::string other_key = session_key_;
  other_key[0] = other_key[0] == '0' ? '1' : '0';

  const std::string kShort = "Cipher array c should have at least 17 elements (bytes) in it, but is only 0 elements long.";
  const std::string kForged = "Cipher bytes fail verification.";
  struct Case {
    const char* name;
    std::optional<std::string> container;  // in/proj.bin; nullopt keeps the real one
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"PlainSizeLargerThanTheContents", size_plus_one, decrypt_args(session_key_),
       "**Error: Decryption error (chunk 2): " + kShort + "\n"},
      {"OneByte", std::string("\x01"), decrypt_args(session_key_), "Error: unexpected end of file\n"},
      {"OnlyAHeader", header_only, decrypt_args(session_key_),
       "*Error: Decryption error (chunk 1): " + kShort + "\n"},
      {"CutInsideTheChunk", container.substr(0, container.size() - 1), decrypt_args(session_key_),
       "*Error: Decryption error (chunk 1): " + kForged + "\n"},
      {"OneBitChanged", flipped, decrypt_args(session_key_),
       "*Error: Decryption error (chunk 1): " + kForged + "\n"},
      {"AnotherKey", std::nullopt, decrypt_args(other_key),
       "*Error: Decryption error (chunk 1): " + kForged + "\n"},
      {"AShortKey", std::nullopt, decrypt_args(session_key_.substr(2)),
       "*Error: Decryption error (chunk 1): Key array k should have 32 elements (bytes) in it, "
       "but it is 31 elements long.\n"},
      {"AnUnusableKey", std::nullopt, decrypt_args(session_key_ + "0"),
       "Error: Onbruikbare sessie-sleutel (heeft u onbedoeld een key-bestand gebruikt?)\n"},
      {"FromAnnouncementWithAChangedObject", flipped,
       {"--input-folder", "in", "--output-folder", "out", "from-announcement", "proj.json"},
       "Error: Checksum van het depot-object 'in/proj.bin' komt niet overeen met de verwachte "
       "waarde\n"},
  };
  const std::string precious = pseudo_random(100000) + "precious";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir_ / "in/proj.bin", c.container.value_or(container));
    std::filesystem::remove_all(dir_ / "out");
    test::write_file(dir_ / "out/proj.zip", precious);
    const Snapshot before = snapshot(dir_.path());
    const auto r = vorbix(dir_.path(), c.args);
    expect_error(r, c.err);
    EXPECT_THAT(r.out, Not(HasSubstr("ontsleuteld")));
    EXPECT_TRUE(test::read_file(dir_ / "out/proj.zip") == precious);
    EXPECT_EQ(snapshot(dir_ / "out").size(), 1u);
    expect_nothing_lost(before, dir_.path());
  }
}

// ---------------------------------------------------------------------------
// Secrets.

using test::mode_of;

// private.key is its owner's alone from the start, also when the umask
// allows everything and when a wide-open file was there before; public.key
// follows the umask like every other output.
TEST(Secrets, ThePrivateKeyIsTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  test::make_dirs(dir / "new");
  test::make_dirs(dir / "existing");
  test::write_file(dir / "existing/private.key", "old");
  ::chmod((dir / "existing/private.key").c_str(), 0666);
  for (const std::string folder : {"new", "existing"}) {
    SCOPED_TRACE(folder);
    const auto r = test::sh("umask 000; " + quote(VORBIX_BIN) + " --output-folder " + folder + " cert",
                            {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(dir / (folder + "/private.key")), 0600u);
    EXPECT_EQ(mode_of(dir / (folder + "/public.key")), 0666u);
  }
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The session key lives only in memory: no file of a deposit holds it, as
// bytes or as hexadecimal text in either case, and `make` does not print it.
TEST(Secrets, NoFileOfADepositHoldsTheSessionKey) {
  TempDir dir;
  test::write_file(dir / "proj/a.txt", "alpha\n");
  test::write_file(dir / "proj/b.bin", pseudo_random(300000));
  test::make_dirs(dir / "out");
  ScriptedServer service(deposit_data());
  const auto made = vorbix(dir.path(), {"--output-folder", "out", service.url(), "make", "7", "proj"});
  ASSERT_EQ(made.status, 0) << made.err;

  const auto announcement = nlohmann::json::parse(test::read_file(dir / "out/proj.json"));
  const auto key =
      vorbix(dir.path(), {"key", announcement["KEY"].get<std::string>(), keys().notary_private});
  ASSERT_EQ(key.status, 0) << key.err;
  const std::string hex = key.out.substr(key.out.rfind(": ") + 2, 64);
  // It is the key of this deposit: the object opens with it.
  test::make_dirs(dir / "check");
  const auto opened = vorbix(dir.path(), {"--input-folder", "out", "--output-folder", "check",
                                          "decrypt", "proj.bin", hex});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_TRUE(test::read_file(dir / "check/proj.zip") == test::read_file(dir / "out/proj.zip"));

  const auto bytes = crypto::hex::decode(hex);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> forms = {std::string(bytes.begin(), bytes.end()), hex, upper};
  std::vector<std::string> scanned;
  for (const auto& e : std::filesystem::directory_iterator(dir / "out")) {
    scanned.push_back(e.path().filename());
    const std::string data = test::read_file(e.path());
    for (const auto& form : forms) EXPECT_FALSE(contains(data, form)) << e.path();
  }
  std::sort(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned, (std::vector<std::string>{"proj.bin", "proj.csv", "proj.json", "proj.zip"}));
  for (const auto& form : forms) EXPECT_FALSE(contains(made.out + made.err, form));
}

}  // namespace
}  // namespace vorbix

namespace vorbix {
namespace {

// ---------------------------------------------------------------------------
// Runs killed at a write: strace stops the program with SIGKILL at the n-th
// call of one system call, a forced crash at that exact point. After each,
// every output is the file that was there before or a complete new one, no
// temporary file is left and a private key is its owner's alone and never
// beside another pair's public key.

RunResult vorbix_killed(const std::string& cwd, const std::vector<std::string>& args,
                        const std::string& call, int nth) {
  std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                   "-e", fmt::format("inject={}:signal=SIGKILL:when={}", call, nth),
                                   VORBIX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // The leak checker cannot work under a tracer.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += ":detect_leaks=0";
  return test::run(argv, {.cwd = cwd,
                          .env = {{"VORBIX_HOST", std::nullopt},
                                  {"VORBIX_KEY", std::nullopt},
                                  {"ASAN_OPTIONS", asan}},
                          .timeout_seconds = 120});
}

// The calls by which a run changes what lies in a folder.
const std::vector<std::string> kWriteCalls = {"write",  "pwrite64", "fsync",    "linkat",
                                              "rename", "unlink",   "ftruncate"};

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each output of `complete` (names in `folder`) is what `old` held or passes
// its check (also asked about a missing file); nothing else is in the folder.
using Check = std::function<bool(const std::string& path)>;
void expect_old_or_complete(const std::string& folder, const std::map<std::string, std::string>& old,
                            const std::map<std::string, Check>& complete, const std::string& trace) {
  std::vector<std::string> expected;
  for (const auto& [name, check] : complete) expected.push_back(name);
  for (const auto& name : names_in(folder)) {
    // Replacing an existing file takes a link under a hidden name and a
    // rename: a kill exactly at the rename leaves that complete file.
    const bool hidden_complete = trace.starts_with("killed at rename") && name.size() == 24 &&
                                 name.starts_with(".vbx") && name.ends_with(".tmp");
    // A killed make leaves its lock file, empty, for the next run to take
    // over (and remove).
    const bool lock = name == fmt::format(".vorbix-make-{}.lock", ::geteuid()) &&
                      std::filesystem::file_size(folder + "/" + name) == 0;
    EXPECT_TRUE(complete.count(name) || hidden_complete || lock) << trace << ": left behind: " << name;
  }
  for (const auto& [name, check] : complete) {
    const std::string path = folder + "/" + name;
    if (!test::exists(path)) {
      // Only a file whose check accepts its absence may go.
      EXPECT_TRUE(check(path)) << trace << ": " << name << " is gone";
      continue;
    }
    const std::string now = test::read_file(path);
    const auto it = old.find(name);
    if (it != old.end() && now == it->second) continue;
    EXPECT_TRUE(check(path)) << trace << ": " << name << " is neither the old file nor a whole new one";
  }
}

// Runs `args` killed at each of the first few calls of every write call;
// `check` looks at the folder after each run. A run that ends by itself
// means the call comes no more often: the next call is taken.
void kill_at_every_write(const std::string& cwd, const std::vector<std::string>& args,
                         const std::function<void()>& prepare,
                         const std::function<void(const std::string& trace)>& check,
                         const std::vector<int>& nths = {1, 2, 3, 5, 8, 13, 21, 34}) {
  for (const auto& call : kWriteCalls) {
    for (const int nth : nths) {
      prepare();
      const std::string trace = fmt::format("killed at {} #{}", call, nth);
      const auto r = vorbix_killed(cwd, args, call, nth);
      check(trace);
      if (r.status != 128 + SIGKILL) break;
    }
  }
}

bool unzip_accepts(const std::string& path) {
  return test::sh("unzip -tqq " + quote(path) + " >/dev/null 2>&1").status == 0;
}

TEST_F(Faults, KilledFingerprintLeavesTheOldOrTheWholeInventory) {
  const auto whole = vorbix(dir_.path(), {"--output-folder", "in", "fingerprint", "proj"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string expected = test::read_file(dir_ / "in/proj.csv");
  const std::map<std::string, std::string> old = {{"proj.csv", "folder,file,size,hash\nold,x,1,0\n"}};
  kill_at_every_write(
      dir_.path(), {"--output-folder", "out", "fingerprint", "proj"},
      [&] {
        std::filesystem::remove_all(dir_ / "out");
        test::write_file(dir_ / "out/proj.csv", old.at("proj.csv"));
      },
      [&](const std::string& trace) {
        expect_old_or_complete(dir_ / "out", old,
                               {{"proj.csv", [&](const std::string& p) { return test::exists(p) && test::read_file(p) == expected; }}},
                               trace);
      });
}

TEST_F(Faults, KilledDecryptionsLeaveTheOldOrTheWholeArchive) {
  const std::string expected = test::read_file(dir_ / "in/proj.zip");
  const std::map<std::string, std::string> old = {{"proj.zip", "an archive from before"}};
  const std::vector<std::vector<std::string>> runs = {
      decrypt_args(session_key_),
      {"--input-folder", "in", "--output-folder", "out", "from-announcement", "proj.json"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[4]);
    kill_at_every_write(
        dir_.path(), args,
        [&] {
          std::filesystem::remove_all(dir_ / "out");
          test::write_file(dir_ / "out/proj.zip", old.at("proj.zip"));
        },
        [&](const std::string& trace) {
          expect_old_or_complete(dir_ / "out", old,
                                 {{"proj.zip", [&](const std::string& p) { return test::exists(p) && test::read_file(p) == expected; }}},
                                 trace);
        });
  }
}

TEST_F(Faults, KilledMakeLeavesEachOutputOldOrWhole) {
  ScriptedServer service(deposit_data());
  std::map<std::string, std::string> old;
  for (const char* ext : {"zip", "bin", "csv", "json"}) {
    old[fmt::format("proj.{}", ext)] = test::read_file(dir_ / fmt::format("in/proj.{}", ext));
  }
  // The earlier set is of another tree state, so that a new file differs.
  test::write_file(dir_ / "proj/c.txt", "charlie\n");
  const auto whole = vorbix(dir_.path(), {"--output-folder", "in", service.url(), "make", "7", "proj"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string new_csv = test::read_file(dir_ / "in/proj.csv");
  const auto new_bin_size = std::filesystem::file_size(dir_ / "in/proj.bin");
  const std::map<std::string, Check> complete = {
      {"proj.zip", [](const std::string& p) { return test::exists(p) && unzip_accepts(p); }},
      {"proj.bin",
       [&](const std::string& p) { return test::exists(p) && std::filesystem::file_size(p) == new_bin_size; }},
      {"proj.csv", [&](const std::string& p) { return test::exists(p) && test::read_file(p) == new_csv; }},
      {"proj.json",
       [](const std::string& p) {
         if (!test::exists(p)) return false;
         const auto j = nlohmann::json::parse(test::read_file(p), nullptr, false);
         return !j.is_discarded() && j.size() == 11;
       }},
  };
  kill_at_every_write(
      dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "proj"},
      [&] {
        std::filesystem::remove_all(dir_ / "out");
        for (const auto& [name, data] : old) test::write_file(dir_ / ("out/" + name), data);
      },
      [&](const std::string& trace) { expect_old_or_complete(dir_ / "out", old, complete, trace); });
}

// The public key that `private_path` belongs with, as PEM.
std::string public_of(const std::string& private_path) {
  return test::sh("openssl pkey -in " + quote(private_path) + " -pubout 2>/dev/null").out;
}

// The second cert into a folder, killed at each write: every key of the
// earlier pair is still there, under its own name or its kept name
// (private.key.~1~, public.key.~1~), a kept private key is its owner's
// alone, private.key is never beside another pair's public.key, and nothing
// else is left but the complete file of a kill at a rename.
TEST_F(Faults, KilledCertKeepsEveryKeyAndNeverLeavesAMismatchedPair) {
  // An earlier pair, made whole.
  test::make_dirs(dir_ / "pair");
  ASSERT_EQ(vorbix(dir_.path(), {"--output-folder", "pair", "cert"}).status, 0);
  const std::map<std::string, std::string> old = {
      {"private.key", test::read_file(dir_ / "pair/private.key")},
      {"public.key", test::read_file(dir_ / "pair/public.key")}};
  kill_at_every_write(
      dir_.path(), {"--output-folder", "out", "cert"},
      [&] {
        std::filesystem::remove_all(dir_ / "out");
        for (const auto& [name, data] : old) test::write_file(dir_ / ("out/" + name), data);
        ::chmod((dir_ / "out/private.key").c_str(), 0600);
      },
      [&](const std::string& trace) {
        const std::string out = dir_ / "out";
        for (const auto& name : names_in(out)) {
          const bool hidden_complete = trace.starts_with("killed at rename") && name.size() == 24 &&
                                       name.starts_with(".vbx") && name.ends_with(".tmp");
          const bool known = name == "private.key" || name == "public.key" ||
                             name == "private.key.~1~" || name == "public.key.~1~";
          EXPECT_TRUE(known || hidden_complete) << trace << ": left behind: " << name;
        }
        for (const auto& [name, data] : old) {
          const std::string path = out + "/" + name;
          const bool there = (test::exists(path) && test::read_file(path) == data) ||
                             (test::exists(path + ".~1~") && test::read_file(path + ".~1~") == data);
          EXPECT_TRUE(there) << trace << ": the earlier " << name << " is lost";
          if (test::exists(path + ".~1~")) {
            EXPECT_EQ(test::read_file(path + ".~1~"), data) << trace << ": " << name << ".~1~";
          }
        }
        for (const char* name : {"private.key", "private.key.~1~"}) {
          const std::string path = out + "/" + name;
          if (!test::exists(path)) continue;
          EXPECT_EQ(mode_of(path), 0600u) << trace << ": " << name;
          EXPECT_FALSE(public_of(path).empty()) << trace << ": " << name << " is no whole key";
        }
        const std::string priv = out + "/private.key";
        const std::string pub = out + "/public.key";
        if (test::exists(priv) && test::exists(pub)) {
          EXPECT_EQ(test::read_file(pub), public_of(priv)) << trace << ": a mismatched pair";
        }
        if (!test::exists(priv)) {
          // The old private key is kept before it is replaced: there is
          // always one under the name.
          ADD_FAILURE() << trace << ": no private.key";
        }
      },
      {1, 2, 3, 5});
}

// ---------------------------------------------------------------------------
// make's lock file in the output folder, the user's own.
std::string lock_name() { return fmt::format(".vorbix-make-{}.lock", ::geteuid()); }

// Two makes into one folder: while one runs (it holds its lock file),
// another fails at once and writes nothing. A lock on the folder itself,
// which anyone who may read the folder can take, holds nothing up.
TEST_F(Faults, ASecondMakeIntoTheSameFolderFailsAtOnce) {
  ScriptedServer service(deposit_data());
  const std::string lock_path = dir_ / ("out/" + lock_name());
  const int lock = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const Snapshot before = snapshot(dir_ / "out");
  const auto r = vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "proj"});
  ::close(lock);
  expect_error(r, "Error: Er loopt al een make met uitvoer in de map 'out'; wacht tot die klaar is "
                  "en probeer het opnieuw\n");
  EXPECT_EQ(snapshot(dir_ / "out"), before);
  // Once the lock is free again, make runs, taking the file over and
  // removing it at its end; a lock on the folder does not stop it.
  const int folder = ::open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  const auto again = vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "proj"});
  ::close(folder);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(test::exists(lock_path));
}

// A source folder that holds the output folder: the lock file, there while
// the run walks the source, is in neither the archive nor the inventory, and
// is gone when the run ends; a stale one (left by a killed run) is taken
// over the same way.
TEST_F(Faults, TheLockFileIsNoPartOfTheDeposit) {
  ScriptedServer service(deposit_data());
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "a stale lock file" : "no lock file before");
    const std::string lock_path = dir_ / ("proj/out/" + lock_name());
    test::make_dirs(dir_ / "proj/out");
    if (stale) {
      const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    const auto r = vorbix(dir_.path(), {"--output-folder", "proj/out", service.url(), "make", "7", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(dir_ / "proj/out/proj.csv").find("lock"), std::string::npos)
        << test::read_file(dir_ / "proj/out/proj.csv");
    const auto entries = test::sh("unzip -Z1 proj/out/proj.zip", {.cwd = dir_.path()});
    ASSERT_EQ(entries.status, 0) << entries.err;
    EXPECT_NE(entries.out.find("proj/a.txt"), std::string::npos) << entries.out;
    EXPECT_EQ(entries.out.find("lock"), std::string::npos) << entries.out;
    EXPECT_FALSE(test::exists(lock_path));
    std::filesystem::remove_all(dir_ / "proj/out");
  }
}

// Links in the source to make's own outputs are taken as the outputs were
// when make listed the tree, by the archive and the inventory alike: links
// to outputs not yet written are skipped, an earlier set is deposited as it
// was (it is replaced only once it has been read).
TEST_F(Faults, OutputsLinkedFromTheSourceAreTakenAsMakeFoundThem) {
  ScriptedServer service(deposit_data());
  ASSERT_EQ(::symlink("../out/proj.zip", (dir_ / "proj/latest.zip").c_str()), 0);
  ASSERT_EQ(::symlink("../out/proj.bin", (dir_ / "proj/latest.bin").c_str()), 0);
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier set" : "into an empty folder");
    std::filesystem::remove_all(dir_ / "out");
    test::make_dirs(dir_ / "out");
    if (earlier) {
      for (const char* ext : {"zip", "bin"}) {
        test::write_file(dir_ / fmt::format("out/proj.{}", ext), "from before");
      }
    }
    const auto r = vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string csv = test::read_file(dir_ / "out/proj.csv");
    const std::string entries = test::sh("unzip -Z1 " + quote(dir_ / "out/proj.zip")).out;
    for (const char* ext : {"zip", "bin"}) {
      const std::string name = fmt::format("latest.{}", ext);
      if (earlier) {
        EXPECT_THAT(csv, HasSubstr(fmt::format("proj,{},11,{}\n", name,
                                               test::sh("printf 'from before' | md5sum").out.substr(0, 32))))
            << csv;
        EXPECT_EQ(test::sh("unzip -p " + quote(dir_ / "out/proj.zip") + " proj/" + name).out,
                  "from before");
      } else {
        EXPECT_THAT(r.out, HasSubstr("   Skipping: proj/" + name + " (not a file or directory)\n"));
        EXPECT_THAT(csv, Not(HasSubstr(name)));
        EXPECT_THAT(entries, Not(HasSubstr(name)));
      }
    }
  }
}

// A failed archive does not wait for the inventory walk beside it: a sparse
// file of 1 TiB, far beyond what an entry holds, would take the walk the
// better part of an hour to read.
TEST_F(Faults, AFailedArchiveCallsTheWalkOff) {
  ScriptedServer service(deposit_data());
  test::make_dirs(dir_ / "huge");
  {
    const int fd = ::open((dir_ / "huge/big.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  const auto r = vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "huge"});
  expect_error(r, "Error: Large file option has not been set\n");
}

// 0xFFFFFFFF in an entry's size fields means "see the ZIP64 field", which the
// deposit archive's entries do not have: a file of 4 GiB less one byte is
// refused like a larger one, before anything is announced.
TEST_F(Faults, FilesFrom4GiBLessOneByteAreRefusedBeforeAnythingIsAnnounced) {
  for (const std::uint64_t size : {(std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32}) {
    SCOPED_TRACE(size);
    ScriptedServer service(deposit_data());
    test::write_file(dir_ / "edge/a.txt", "alpha\n");
    // A sparse file: no disk space and no reading needed.
    const auto sparse = test::sh(fmt::format("truncate -s {} {}", size, test::quote(dir_ / "edge/big.img")));
    ASSERT_EQ(sparse.status, 0) << sparse.err;
    const auto r = vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "edge"});
    expect_error(r, "Error: Large file option has not been set\n");
    EXPECT_THAT(r.out, Not(HasSubstr(kMakeSuccess)));
    EXPECT_FALSE(test::exists(dir_ / "out/edge.json"));
    EXPECT_FALSE(test::exists(dir_ / "out/edge.bin"));
    std::filesystem::remove_all(dir_ / "edge");
    std::filesystem::remove_all(dir_ / "out");
    test::make_dirs(dir_ / "out");
  }
}

// A source whose archive names would leave the folder they are unpacked in
// is refused before anything is written.
TEST_F(Faults, ASourceClimbingOutOfTheArchiveIsRefused) {
  ScriptedServer service(deposit_data());
  const Snapshot before = snapshot(dir_ / "out");
  const auto r =
      vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "proj/sub/..", "x"});
  expect_error(r, "Error: Source folder 'proj/sub/..' would give archive entries outside the folder "
                  "they are unpacked in (a name that is absolute or holds \"..\"); give the folder "
                  "by a path without \"..\"\n");
  EXPECT_EQ(snapshot(dir_ / "out"), before);
}

// A name that is not valid UTF-8 is refused for what it is: make's first walk
// refuses it before any output is written, and the inventories (fingerprint,
// diff against a folder) name the true reason instead of failing to open a
// lossy copy of the name, which here even exists.
TEST_F(Faults, ANameThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  ScriptedServer service(deposit_data());
  test::write_file(dir_ / "bad/ok.txt", "ok");
  test::write_file(dir_ / "bad/caf\xe9.txt", "latte");
  test::write_file(dir_ / "bad/caf\xEF\xBF\xBD.txt", "another file");
  const std::string inventory_error =
      "Error: Checksum of 'bad/caf\xEF\xBF\xBD.txt' failed: \"bad/caf\\xE9.txt\" Is a Non UTF-8 "
      "Path\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{service.url(), "make", "7", "bad"}, "Error: \"bad/caf\\xE9.txt\" Is a Non UTF-8 Path\n"},
      {{"fingerprint", "bad"}, inventory_error},
      // diff names a side's folder as it reads it, from the input folder ".".
      {{"diff", "in/proj.csv", "bad"},
       "Error: Checksum of './bad/caf\xEF\xBF\xBD.txt' failed: \"./bad/caf\\xE9.txt\" Is a Non "
       "UTF-8 Path\n"},
  };
  const Snapshot before = snapshot(dir_ / "out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    std::vector<std::string> args = {"--output-folder", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_error(vorbix(dir_.path(), args), c.err);
    EXPECT_EQ(snapshot(dir_ / "out"), before);
  }
}

// Trees deeper than the system's path limit are legal: fingerprint, make and
// diff take them whole.
TEST_F(Faults, ATreeBeyondThePathLimitIsTakenWhole) {
  ScriptedServer service(deposit_data());
  test::write_file(dir_ / "deep/top.txt", "top\n");
  std::string bottom = "deep";
  {
    int fd = ::open((dir_ / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 3000; ++i) {  // 6,000 bytes
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      bottom += "/d";
    }
    const int file = ::openat(fd, "a.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(file, "a\n", 2), 2);
    ::close(file);
    ::close(fd);
  }
  const auto fp = vorbix(dir_.path(), {"--output-folder", "out", "fingerprint", "deep"});
  ASSERT_EQ(fp.status, 0) << fp.err;
  EXPECT_THAT(test::read_file(dir_ / "out/deep.csv"),
              HasSubstr(bottom + ",a.txt,2,60b725f10c9c85c70d97880dfe8191b3"));
  const auto made =
      vorbix(dir_.path(), {"--output-folder", "out", service.url(), "make", "7", "deep", "x"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(test::read_file(dir_ / "out/x.zip"), HasSubstr(bottom + "/a.txt"));
  const auto diff = vorbix(dir_.path(), {"diff", "out/x.csv", "deep"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.err, "");
}

// Hostile inventories: a line far longer than any real record is refused with
// an error naming it, and memory stays small.
TEST_F(Faults, HostileInventoriesAreRefusedWithinLittleMemory) {
  constexpr long kBoundKib = 256 * 1024;
  {
    std::ofstream csv(dir_ / "columns.csv", std::ios::binary);
    csv << "folder,file,size,hash\n" << std::string(40'000'000, ',') << "\n";
  }
  {
    std::ofstream fp(dir_ / "long.fp", std::ios::binary);
    fp << "% a comment\n0 " << std::string(32, '0') << " x x 0 proj\n";
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 64; ++i) fp << block;
    fp << "\n";
  }
  test::write_file(dir_ / "small.csv", "folder,file,size,hash\n");
  struct Case {
    const char* file;
    std::string error;
  };
  for (const Case& c : {Case{"columns.csv", "Error: CSV error: record 1 (line: 2, byte: 22): record "
                                            "with more than 1024 fields\n"},
                        Case{"long.fp", "Error: Line 3 is longer than 1048576 bytes\n"}}) {
    SCOPED_TRACE(c.file);
    // GNU time reports the peak resident memory on its own last line.
    const auto r = test::sh("/usr/bin/time -f 'peak %M' " + quote(VORBIX_BIN) + " diff " +
                                quote(c.file) + " small.csv",
                            {.cwd = dir_.path()});
    const auto peak = r.err.rfind("peak ");
    ASSERT_NE(peak, std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, peak), c.error + "Command exited with non-zero status 1\n");
    EXPECT_LT(std::stol(r.err.substr(peak + 5)), kBoundKib) << r.err;
  }
}

}  // namespace
}  // namespace vorbix
