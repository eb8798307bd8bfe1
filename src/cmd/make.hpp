// make: the licensor's deposit. Asks the deposit service for the deposit's
// data, then writes B.zip (archive of the source folder), B.bin (the archive
// encrypted under a fresh session key), B.csv (the inventory) and B.json (the
// announcement) into the output folder.
#pragma once

#include <optional>
#include <string>

#include "announcement.hpp"
#include "api.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct MakeArgs {
  std::string number;
  std::string src_folder;
  std::optional<std::string> base_name;

  static void define(CLI::App& sub, MakeArgs& into);

  // Fetches the deposit data for `number`, then process().
  Announcement run(const Arguments& args) const;
  // The local work with the service's record; returns the announcement as
  // written.
  Announcement process(const Arguments& args, const api::MakeResponse& response) const;
};

// The base name of a deposit made from `src_folder` without an explicit one:
// the folder's last component; fails with "unable to derive base name from
// src folder" when that is no name (".", "..", "/") or not UTF-8.
std::string derive_base_name(const std::string& src_folder);

// The result message of make: what was made and what the licensor does next.
std::string deposit_summary(const Announcement& a);

}  // namespace vorbix::cmd
