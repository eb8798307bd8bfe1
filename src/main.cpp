// vorbix: parse, run, print the result or the error report, exit status.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/mod.hpp"
#include "util/error.hpp"

#ifdef VORBIX_WITH_GUI
#include "gui/gui.hpp"
#endif

namespace {

// Writes all of `text`, NULs included: a service's answer is shown whole.
void put(const std::string& text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VORBIX_WITH_GUI
  vorbix::cmd::set_gui_runner(&vorbix::cmd::gui::run);
#endif
  std::vector<std::string> args(argv, argv + argc);
  const auto arguments = vorbix::cmd::Arguments::parse(args);
  try {
    std::string result = arguments.run();
    errno = 0;
    put(result, stdout);
    std::fputc('\n', stdout);
    // A result that could not be shown (standard output on a full disk) is
    // a failure, and says so.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    put(vorbix::error_report(e), stderr);
    return 1;
  }
}
