// The command-line frame: the one command of a run, the run header, the
// dispatch to the command's runner and the result message.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "announcement.hpp"
#include "cmd/cert.hpp"
#include "cmd/context.hpp"
#include "cmd/decrypt.hpp"
#include "cmd/diff.hpp"
#include "cmd/fingerprint.hpp"
#include "cmd/from_announcement.hpp"
#include "cmd/gui_entry.hpp"
#include "cmd/key.hpp"
#include "cmd/make.hpp"
#include "cmd/send.hpp"
#include "cmd/verify.hpp"
#include "ui/banner.hpp"
#include "ui/reporter.hpp"

namespace vorbix::cmd {

using ui::banner;
using ui::kDefaultHost;
using ui::kProgram;
using ui::kVersion;
inline constexpr std::string_view kAbout = "Tool voor het Online Platform van Ostravel";

// One variant per command, in the order of the help.
using CommandValue = std::variant<MakeArgs, SendArgs, KeyArgs, DecryptArgs, FromAnnouncementArgs,
                                  CertArgs, FingerprintArgs, DiffArgs, VerifyArgs, GuiArgs>;

// A run that has its result message and still fails (exit status 1): a
// deposit that verify found damaged. The entry point prints the message as
// it prints any result.
class FailedResult : public std::runtime_error {
 public:
  explicit FailedResult(std::string result)
      : std::runtime_error("the command failed"), result_(std::move(result)) {}
  const std::string& result() const noexcept { return result_; }

 private:
  std::string result_;
};

struct Command {
  CommandValue value;

  // The command's name as typed on the command line.
  std::string_view name() const;
  // Calls the runner, which tells its course to `report`, and turns its
  // result into the result message.
  std::string run(const Arguments& args, ui::Reporter& report) const;
};

// How a run ends before any command: help or version (status 0, text for
// standard output) or a command-line error (status 2, text for standard
// error).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

struct Parsed {
  Arguments args;
  // The command given; none opens the window.
  std::optional<Command> command;
  // Set when there is nothing to run.
  std::optional<Exit> exit;

  // Reports the run header, dispatches and returns the result message.
  std::string run(ui::Reporter& report) const;
};

// The run header: banner, time, command line, server, platform, empty line.
std::string run_header(const Arguments& args);

// The result message of make: what was made and what the licensor does next.
std::string deposit_summary(const Announcement& a);

}  // namespace vorbix::cmd
