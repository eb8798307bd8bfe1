// Text from outside on a person's terminal: file names read from a CSV, an
// fp file or a ZIP archive, the service's error text and its answer to an
// announcement. On a terminal (a pty) their control characters, DEL and the
// bidirectional overrides come out as visible escapes; through a pipe every
// byte comes out exactly as received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e.hpp"
#include "support/loopback.hpp"
#include "support/pty.hpp"
#include "support/testutil.hpp"

namespace vorbix::test {
namespace {

// A name that, written raw, retitles the terminal, clears it, fakes a line
// and turns what follows around.
const std::string kCrafted =
    "a\x1b]0;gekaapt\x07" "b\x1b[2J\x1b[HHet depot is compleet\x7f\xe2\x80\xaegpj.exe";
const std::string kShown =
    "a\\x1b]0;gekaapt\\x07b\\x1b[2J\\x1b[HHet depot is compleet\\x7f\\u202egpj.exe";

// What a person's terminal got from `argv`, run in `cwd` with both streams
// on it, and its exit status.
std::pair<int, std::string> on_terminal(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> full{VORBIX_BIN};
  full.insert(full.end(), argv.begin(), argv.end());
  PtyChild child(full, {.env = {{"TERM", "dumb"}, {"VORBIX_HOST", std::nullopt}}, .cwd = cwd});
  const int status = child.finish();
  return {status, child.text()};
}

struct Case {
  const char* name;
  // Writes the inputs into the folder; the arguments of the run.
  std::vector<std::string> (*prepare)(const TempDir& dir, const std::string& url);
  ScriptedServer::Answer answer;  // what the service answers
  int status;                     // the run's exit status
  bool on_stderr;                 // where the text comes out
};

std::vector<std::string> csv_side(const TempDir& dir, const std::string&) {
  write_file(dir / "old.csv", "folder,file,size,hash\nproj,\"" + kCrafted +
                                  "\",1,0cc175b9c0f1b6a831c399e269772661\n");
  write_file(dir / "new.csv", "folder,file,size,hash\nproj,x,1,0cc175b9c0f1b6a831c399e269772661\n");
  return {"diff", "old.csv", "new.csv"};
}

std::vector<std::string> fp_side(const TempDir& dir, const std::string&) {
  write_file(dir / "old.fp", "0 00000000000000000000000000000000 - - 0 proj\n"
                             "1 0cc175b9c0f1b6a831c399e269772661 - - 1 " + kCrafted + "\n");
  write_file(dir / "new.csv", "folder,file,size,hash\nproj,x,1,0cc175b9c0f1b6a831c399e269772661\n");
  return {"diff", "old.fp", "new.csv"};
}

std::vector<std::string> zip_side(const TempDir& dir, const std::string&) {
  write_file(dir / "name", "proj/" + kCrafted);
  const auto made = sh("python3 -c \"import zipfile; z = zipfile.ZipFile('old.zip', 'w'); "
                       "z.writestr(open('name', 'rb').read().decode(), b'a'); z.close()\"",
                       {.cwd = dir.path()});
  EXPECT_EQ(made.status, 0) << made.err;
  write_file(dir / "new.csv", "folder,file,size,hash\nproj,x,1,0cc175b9c0f1b6a831c399e269772661\n");
  return {"diff", "old.zip", "new.csv"};
}

std::vector<std::string> service_error(const TempDir& dir, const std::string& url) {
  write_file(dir / "proj/a.txt", "alpha\n");
  return {url, "make", "7", "proj"};
}

std::vector<std::string> announce_answer(const TempDir& dir, const std::string& url) {
  write_file(dir / "proj.json", read_file(std::string(VORBIX_FIXTURES) + "/announcement/made.json"));
  const auto key = sh("openssl genrsa -out licensor.key 2048 2>/dev/null", {.cwd = dir.path()});
  EXPECT_EQ(key.status, 0) << key.err;
  return {url, "send", "proj.json", "licensor.key"};
}

const Case kCases[] = {
    {"NameFromACsv", csv_side, {}, 0, false},
    {"NameFromAnFpFile", fp_side, {}, 0, false},
    {"NameFromAZipArchive", zip_side, {}, 0, false},
    {"ServiceErrorText", service_error, {200, nlohmann::json{{"ERROR", kCrafted}}.dump()}, 1, true},
    {"AnnounceAnswer", announce_answer, {200, kCrafted, "text/plain"}, 0, false},
};

class OutsideText : public testing::TestWithParam<Case> {};

TEST_P(OutsideText, IsEscapedOnATerminalAndRawInAPipe) {
  const Case& c = GetParam();
  TempDir dir;
  ScriptedServer service(c.answer);
  const std::vector<std::string> args = c.prepare(dir, service.url());

  const auto [status, terminal] = on_terminal(args, dir.path());
  EXPECT_EQ(status, c.status) << terminal;
  EXPECT_NE(terminal.find(kShown), std::string::npos) << terminal;
  for (const char* raw : {"\x1b]0;", "\x1b[2J", "\x7f", "\xe2\x80\xae"}) {
    EXPECT_EQ(terminal.find(raw), std::string::npos) << terminal;
  }

  const RunResult piped = vorbix(args, dir.path());
  EXPECT_EQ(piped.status, c.status) << piped.err;
  const std::string& stream = c.on_stderr ? piped.err : piped.out;
  EXPECT_NE(stream.find(kCrafted), std::string::npos) << stream;
  EXPECT_EQ(stream.find(kShown), std::string::npos) << stream;
}

INSTANTIATE_TEST_SUITE_P(Terminal, OutsideText, testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace vorbix::test
