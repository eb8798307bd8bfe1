// The command-line frame: the global options, the one command of a run, the
// run header, the dispatch to the command's runner and the result message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/cert.hpp"
#include "cmd/decrypt.hpp"
#include "cmd/diff.hpp"
#include "cmd/from_announcement.hpp"
#include "cmd/key.hpp"
#include "cmd/fingerprint.hpp"
#include "cmd/gui_entry.hpp"
#include "cmd/make.hpp"
#include "cmd/send.hpp"

namespace vorbix::cmd {

inline constexpr std::string_view kProgram = "vorbix";
inline constexpr std::string_view kVersion = VORBIX_VERSION;
inline constexpr std::string_view kAbout = "Tool voor het Online Platform van Ostravel";
// Base URL of the operator's deposit service, used when neither HOST nor
// VORBIX_HOST is given.
inline constexpr std::string_view kDefaultHost = "https://depot.ostravel.nl/";

// "vorbix tool v2.0.5 - Copyright (c) 2019-{year} Ostravel": the first header
// line and the window title.
std::string banner();

// One variant per command, in the order of the help.
using CommandValue = std::variant<MakeArgs, SendArgs, KeyArgs, DecryptArgs, FromAnnouncementArgs,
                                  CertArgs, FingerprintArgs, DiffArgs, GuiArgs>;

struct Arguments;

struct Command {
  CommandValue value;

  // The command's name as typed on the command line.
  std::string_view name() const;
  // Calls the runner and turns its result into the result message.
  std::string run(const Arguments& args) const;
};

struct Arguments {
  std::optional<Command> command;
  std::string host;
  std::string output_folder = ".";
  std::string input_folder = ".";
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
  // The program's arguments as given, the program name first.
  std::vector<std::string> argv;

  // Parses a command line; the first text is the program name. A parse error
  // ends the process with status 2; help and version end it with status 0.
  static Arguments parse(const std::vector<std::string>& argv);

  // Prints the run header, dispatches and returns the result message.
  std::string run() const;

  // 3 + verbose - quiet, clamped to 0..5.
  int verbosity() const;

  std::string get_output_file(std::string_view name) const;
  std::string get_input_file(std::string_view name) const;
  std::string get_url(const std::vector<std::string>& segments) const;
  // The folder's own name; fails when it does not exist, is no folder or has
  // no name.
  static std::string get_basename(const std::string& folder);
};

// The run header: banner, time, command line, server, platform, empty line.
std::string run_header(const Arguments& args);

}  // namespace vorbix::cmd
