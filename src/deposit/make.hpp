// The licensor's deposit: B.zip (archive of the source folder), B.bin (the
// archive encrypted under a fresh session key), B.csv (the inventory) and
// B.json (the announcement) in the output folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "announcement.hpp"
#include "api.hpp"
#include "archive/zip_writer.hpp"
#include "deposit/folders.hpp"
#include "ui/reporter.hpp"

namespace vorbix::deposit {

struct MakeRequest {
  std::string src_folder;
  // The files' name without extension; the source folder's own name when
  // not given (derive_base_name).
  std::optional<std::string> base_name;
  // Shell globs of what is left out of the archive and the inventory alike
  // (see inventory::TreeOptions::exclude); nothing is left out unless asked.
  std::vector<std::string> exclude;
  // How the archive holds the files: stored, or deflated (a smaller
  // archive and container; the inventory is the same).
  archive::Entries entries = archive::Entries::kStored;
};

// Fails with a clear error when `src_folder` does not exist, is not a
// folder or cannot be listed: checked before the service is asked.
void check_source_folder(const std::string& src_folder);

// Asks the deposit service at `url` for the deposit's data (reporting
// "Getting depot data from server: {url}"), then makes the deposit with it.
announcement::Announcement make_deposit(const MakeRequest& request, const std::string& url,
                          const Folders& folders, ui::Reporter& report);

// The local work with the service's record, once the record has passed
// check_deposit_data (before any file is touched): archive, encryption,
// checksum, inventory and announcement, each step reported as it begins. One make at
// a time writes into an output folder; a second fails at once. Returns the
// announcement as written.
announcement::Announcement make_deposit(const MakeRequest& request, const api::MakeResponse& response,
                          const Folders& folders, ui::Reporter& report);

// The base name of a deposit made from `src_folder` without an explicit one:
// the folder's last component; fails with "unable to derive base name from
// src folder" when that is no name (".", "..", "/") or not UTF-8.
std::string derive_base_name(const std::string& src_folder);

}  // namespace vorbix::deposit
