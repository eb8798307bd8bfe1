/*
 * Hands the announcement file, the optional key file and the run's folders to the deposit code,
 * then builds the result message from the announcement that comes back.
 */
#include "cmd/from_announcement.hpp"

#include <CLI/CLI.hpp>

#include "cmd/context.hpp"
#include "cmd/passphrase.hpp"
#include "deposit/open.hpp"
#include "util/fs.hpp"

namespace vorbix::cmd {

void FromAnnouncementArgs::define(CLI::App& sub, FromAnnouncementArgs& into) {
  sub.add_option("ANNOUNCEMENT_FILE", into.announcement_file,
                 "bestandsnaam van het aanmeldbericht")
      ->required();
  sub.add_option("KEY_FILE", into.key_file, "key file om het depotobject mee te ontsleutelen");
}

announcement::Announcement FromAnnouncementArgs::run(const Arguments& args, ui::Reporter& report) const {
  return deposit::open_deposit(announcement_file, key_file, args.folders(), report,
                               passphrase_source(args, &report));
}

std::string FromAnnouncementArgs::result(const Arguments& args, ui::Reporter& report) const {
  const announcement::Announcement record = run(args, report);
  // The archive name follows BASE_NAME in the announcement, not the announcement's own file name:
  // "demo" ends as "demo.zip".
  return "Bestand ontsleuteld uit aanmeldbericht naar: " +
         util::lossy_utf8(args.get_output_file(record.BASE_NAME)) + ".zip";
}

}  // namespace vorbix::cmd
