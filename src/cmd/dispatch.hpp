// The command-line frame: the one command of a run, the run header, the
// dispatch to the command's runner and the result message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

inline constexpr std::string_view kAbout = "Tool voor het Online Platform van Ostravel";

// The commands, in the order of the help: a command is its file in cmd/ (its
// argument record with kName, kHelp, define, run and result) and its record
// here.
using CommandValue = std::variant<MakeArgs, SendArgs, KeyArgs, DecryptArgs, FromAnnouncementArgs,
                                  CertArgs, FingerprintArgs, DiffArgs, VerifyArgs, GuiArgs>;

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

}  // namespace vorbix::cmd
