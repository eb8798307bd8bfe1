// What every command is run with: the global options of the command line
// (host, folders, verbosity) and the program's arguments as given.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deposit/folders.hpp"

namespace vorbix::cmd {

// A command line as parsed: a run, or the end of one (dispatch.hpp).
struct Parsed;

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

struct Arguments {
  std::string host;
  std::string output_folder = ".";
  std::string input_folder = ".";
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
  // --passphrase-file: the first line of this file is the passphrase of an
  // encrypted private key (and of the one cert --passphrase writes).
  std::optional<std::string> passphrase_file;
  // The program's arguments as given, the program name first.
  std::vector<std::string> argv;

  // Parses a command line; the first text is the program name. Ends nothing
  // itself: help, version and parse errors come back with the text to print
  // and the status to end with.
  static Parsed parse(const std::vector<std::string>& argv);

  // 3 + verbose - quiet, clamped to 0..5.
  int verbosity() const;

  std::string get_output_file(std::string_view name) const;
  std::string get_input_file(std::string_view name) const;
  // The service's URL for `segments` (api::service_url); fails on a HOST
  // that is no usable service URL and on an empty, "." or ".." segment.
  std::string get_url(const std::vector<std::string>& segments) const;
  // The folders as deposit/ takes them.
  deposit::Folders folders() const { return {input_folder, output_folder}; }
  // The folder's own name; fails when it does not exist, is no folder or has
  // no name.
  static std::string get_basename(const std::string& folder);
};

}  // namespace vorbix::cmd
