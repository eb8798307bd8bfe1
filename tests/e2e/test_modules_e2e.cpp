// The modules the program loads when a command needs them (the HTTP client,
// the window): found beside the program or in the installed libexec/vorbix, and a
// clear error naming the module when it is missing or not one. The program is
// copied into a temporary bin/ folder with the modules each case asks for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::RunResult;
using test::TempDir;
using testing::HasSubstr;
namespace fs = std::filesystem;

// A loopback port that refuses connections: bound, never listening, held
// for the test's life so that nothing else takes it.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(::bind(fd_, any, len), 0);
    EXPECT_EQ(::getsockname(fd_, any, &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

// What a case puts where a module is looked for.
enum class Put { Nothing, Module, OtherModule, Garbage };

struct Case {
  std::string name;
  std::string module;     // the module's file name
  Put beside;             // bin/<module>
  Put installed;          // libexec/vorbix/<module>
  // Standard error starts with err_start and holds err_has, in which {dir}
  // stands for the temporary folder and {module} for the module's file name.
  std::string err_start;
  std::string err_has;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// `text` with every `name` in it replaced by `value`.
std::string filled(std::string text, const std::string& name, const std::string& value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), value);
    at += value.size();
  }
  return text;
}

// The built file of `module`, and one of another module that lacks its
// factory.
std::string built(const std::string& module) {
  return module == "vorbix-net.so" ? VORBIX_NET_MODULE : VORBIX_GUI_MODULE;
}
std::string other_than(const std::string& module) {
  return module == "vorbix-net.so" ? VORBIX_GUI_MODULE : VORBIX_NET_MODULE;
}

void put(Put what, const std::string& module, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  switch (what) {
    case Put::Nothing:
      return;
    case Put::Module:
      fs::copy_file(built(module), path);
      return;
    case Put::OtherModule:
      fs::copy_file(other_than(module), path);
      return;
    case Put::Garbage:
      test::write_file(path, "not a shared object\n");
      return;
  }
}

class Module : public testing::TestWithParam<Case> {};

TEST_P(Module, LoadsOrSaysWhichFileFailed) {
  const Case& c = GetParam();
  const bool needs_window = c.module == "vorbix-gui.so" || c.beside == Put::OtherModule;
  if (needs_window && std::string(VORBIX_GUI_MODULE).empty()) GTEST_SKIP() << "no window in this build";
  TempDir dir;
  // The folder as the program finds its own: symbolic links resolved.
  const std::string real = fs::canonical(dir.path()).string();
  fs::create_directories(dir / "bin");
  fs::copy_file(VORBIX_BIN, dir / "bin/vorbix");
  put(c.beside, c.module, dir / ("bin/" + c.module));
  put(c.installed, c.module, dir / ("libexec/vorbix/" + c.module));
  fs::create_directories(dir / "work/proj");

  const RefusingPort port;
  std::vector<std::string> argv{dir / "bin/vorbix"};
  if (c.module == "vorbix-net.so") {
    argv.insert(argv.end(), {port.url(), "make", "1", "proj"});
  } else {
    argv.push_back("gui");
  }
  const RunResult r = test::run(
      argv, {.cwd = dir / "work", .env = {{"DISPLAY", std::nullopt}, {"VORBIX_HOST", std::nullopt}}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto expected = [&](const std::string& text) {
    return filled(filled(text, "{dir}", real), "{module}", c.module);
  };
  const std::string start = expected(c.err_start);
  EXPECT_EQ(r.err.substr(0, start.size()), start) << r.err;
  EXPECT_THAT(r.err, HasSubstr(expected(c.err_has)));
  EXPECT_THAT(r.err, testing::EndsWith("\n"));
}

const std::string kRefused = "Error: error sending request for url (http://127.0.0.1:";
const std::string kMissing = "Error: Failed to load module {module}\n\nCaused by:\n";
const std::string kMissingWhere =
    "    not found beside the program ('{dir}/bin/{module}') nor in '{dir}/libexec/vorbix'\n";
// A file beside the program that is not the module.
const std::string kBrokenBeside = "Error: Failed to load module '{dir}/bin/{module}'\n\nCaused by:\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Module,
    testing::Values(
        // Found: the exchange is made (and refused), the window opened (and
        // there is no display).
        Case{"net_beside", "vorbix-net.so", Put::Module, Put::Nothing, kRefused, "Caused by:"},
        Case{"net_installed", "vorbix-net.so", Put::Nothing, Put::Module, kRefused, "Caused by:"},
        Case{"net_beside_first", "vorbix-net.so", Put::Module, Put::Garbage, kRefused,
             "Caused by:"},
        Case{"gui_installed", "vorbix-gui.so", Put::Nothing, Put::Module,
             "Error: Kan het beeldscherm niet openen: ''\n", ""},
        // Missing: both places named.
        Case{"net_missing", "vorbix-net.so", Put::Nothing, Put::Nothing, kMissing, kMissingWhere},
        Case{"gui_missing", "vorbix-gui.so", Put::Nothing, Put::Nothing, kMissing, kMissingWhere},
        // Broken: the file and the loader's reason.
        Case{"net_garbage", "vorbix-net.so", Put::Garbage, Put::Module, kBrokenBeside,
             "{dir}/bin/{module}: "},
        Case{"gui_garbage_installed", "vorbix-gui.so", Put::Nothing, Put::Garbage,
             "Error: Failed to load module '{dir}/libexec/vorbix/vorbix-gui.so'\n\nCaused by:\n",
             "{dir}/libexec/vorbix/vorbix-gui.so: "},
        Case{"net_without_factory", "vorbix-net.so", Put::OtherModule, Put::Nothing, kBrokenBeside,
             "undefined symbol: vorbix_net_client"},
        Case{"gui_without_factory", "vorbix-gui.so", Put::OtherModule, Put::Nothing, kBrokenBeside,
             "undefined symbol: vorbix_gui_window"}),
    [](const testing::TestParamInfo<Case>& c) { return c.param.name; });

}  // namespace
}  // namespace vorbix
