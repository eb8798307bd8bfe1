// from-announcement: the notary's one step from an announcement to the
// decrypted deposit: check the deposit object's checksum, unwrap the session
// key with the notary's private key and decrypt the object into its archive.
#pragma once

#include <optional>
#include <string>

#include "announcement.hpp"

namespace CLI {
class App;
}

namespace vorbix::cmd {

struct Arguments;

struct FromAnnouncementArgs {
  std::string announcement_file;
  std::optional<std::string> key_file;

  static void define(CLI::App& sub, FromAnnouncementArgs& into);
  // Returns the announcement that was read.
  Announcement run(const Arguments& args) const;
};

// Fails with "Onveilige bestandsnaam in aanmeldbericht: {value}" when a name
// taken from an announcement would leave the folder it is joined to (an
// absolute name or one with a ".." component) or holds a NUL byte, which
// would cut the path short (shown as \0 in the message).
void check_announcement_name(const std::string& value);

}  // namespace vorbix::cmd
