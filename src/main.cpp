// vorbix: parse, run, print the result or the error report, exit status.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/dispatch.hpp"
#include "crypto/secret.hpp"
#include "ui/reporter.hpp"
#include "ui/terminal_text.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

#ifdef VORBIX_WITH_GUI
#include "gui/window.hpp"
#include "util/module.hpp"
#endif

namespace {

#ifdef VORBIX_WITH_GUI
// The window is a module of its own, loaded only when it is opened.
std::string open_window(const std::vector<std::string>& argv) {
  auto* factory = reinterpret_cast<vorbix::gui::WindowFactory*>(
      vorbix::util::module_symbol(vorbix::gui::kWindowModule, vorbix::gui::kWindowFactory));
  return factory()->run(argv);
}
#endif

// Writes all of `text`, NULs included: a service's answer is shown whole,
// on a terminal with its control characters escaped.
void put(const std::string& text, std::FILE* stream) { vorbix::ui::write_text(stream, text); }

}  // namespace

int main(int argc, char** argv) {
  // Session keys and private keys are in this process's memory while it
  // runs: no core file, no other process of the user's looking in.
  vorbix::util::keep_out_of_core_dumps();
  vorbix::crypto::start_secure_heap();
#ifdef VORBIX_WITH_GUI
  vorbix::cmd::set_gui_runner(&open_window);
#endif
  std::vector<std::string> args(argv, argv + argc);
  const vorbix::cmd::Parsed parsed = vorbix::cmd::Arguments::parse(args);
  if (parsed.exit) {
    // Help, version or a command-line error: nothing to run.
    put(parsed.exit->out, stdout);
    std::fflush(stdout);
    put(parsed.exit->err, stderr);
    return parsed.exit->status;
  }
  try {
    // The live status line, on a terminal and unless -q asks for quiet.
    const auto status = vorbix::ui::terminal_status(parsed.args.quiet > 0);
    vorbix::ui::StdoutReporter console(status.get());
    std::string result = parsed.run(console);
    errno = 0;
    put(result, stdout);
    std::fputc('\n', stdout);
    // A result that could not be shown (standard output on a full disk) is
    // a failure, and says so.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
    }
    return 0;
  } catch (const vorbix::cmd::FailedResult& failed) {
    // The result says what failed; the status says that it did.
    put(failed.result(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    put(vorbix::error_report(e), stderr);
    return 1;
  }
}
