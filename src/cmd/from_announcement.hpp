// from-announcement: the notary's one step from an announcement to the
// decrypted deposit: check the deposit object's checksum, unwrap the session
// key with the notary's private key and decrypt the object into its archive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "announcement.hpp"
#include "ui/reporter.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct FromAnnouncementArgs {
  static constexpr std::string_view kName = "from-announcement";
  static constexpr std::string_view kHelp = "Ontsleutel een depotobject obv van een aanmeldbericht";

  std::string announcement_file;
  std::optional<std::string> key_file;

  static void define(CLI::App& sub, FromAnnouncementArgs& into);
  // Returns the announcement that was read.
  announcement::Announcement run(const Arguments& args, ui::Reporter& report) const;
  // Runs the command; returns its result message.
  std::string result(const Arguments& args, ui::Reporter& report) const;
};

}  // namespace vorbix::cmd
