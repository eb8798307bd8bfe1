/*
 * Maps the make command's arguments onto one deposit request and turns the resulting announcement
 * into instructions for the user. The work itself happens in the deposit code; this layer settles
 * the patterns, the compression mode and the service URL first.
 */
#include "cmd/make.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/context.hpp"
#include "archive/zip_writer.hpp"
#include "deposit/make.hpp"
#include "inventory/tree.hpp"

namespace vorbix::cmd {

void MakeArgs::define(CLI::App& sub, MakeArgs& into) {
  sub.add_option("NUMBER", into.number,
                 "unieke identifier van het dossier (of registratienummer van het depot)")
      ->required();
  sub.add_option("SRC_FOLDER", into.src_folder,
                 "de bronmap die alle bestanden bevat die moeten worden opgenomen in het "
                 "depotobject")
      ->required();
  sub.add_option("BASE_NAME", into.base_name, "Naam van de uitvoerbestanden (zonder extensie)");
  // Each --exclude takes a single value, so a positional argument typed after it is not taken as
  // another pattern.
  sub.add_option("--exclude", into.exclude,
                 "laat paden weg die op PATROON passen (een shell-patroon, vergeleken met het pad "
                 "binnen de bronmap en met de naam alleen; herhaalbaar)")
      ->type_name("PATROON")
      ->allow_extra_args(false);
  sub.add_flag("-z,--compress", into.compress,
               "comprimeer de bestanden in het archief (deflate) in plaats van ze ongecomprimeerd "
               "op te slaan: een kleiner depotobject");
}

announcement::Announcement MakeArgs::run(const Arguments& args, ui::Reporter& report) const {
  // All arguments are evaluated before the call, so a pattern or URL that throws stops the run
  // before make_deposit starts. Without -z, entries are stored uncompressed.
  return deposit::make_deposit({src_folder, base_name, inventory::exclusion_patterns(exclude),
                                compress ? archive::Entries::kDeflated : archive::Entries::kStored},
                               args.get_url({"staging", number}), args.folders(), report);
}

// The numbered placeholders let BASE_NAME fill several spots: "demo" gives demo.bin, demo.zip,
// demo.csv and demo.json.
std::string deposit_summary(const announcement::Announcement& a) {
  return fmt::format(
      "Depot-object voor depot {0} aangemaakt in '{1}.bin' en versleuteld met certificaat {2}'.\n"
      "    \n"
      "U kunt de inhoud van het depot-object inspecteren in '{1}.zip'.\n"
      "\n"
      "Om het depot-object ter deponering aan te bieden, volgt u de volgende stappen:\n"
      "1. plaats bestanden '{1}.bin' en '{1}.csv' in uw staging area\n"
      "2. dien het aanmeldbericht in met het commando: vorbix send {1}.json <private_key_file>",
      a.DEPOT, a.BASE_NAME, a.CERTIFICAAT);
}

std::string MakeArgs::result(const Arguments& args, ui::Reporter& report) const {
  return deposit_summary(run(args, report));
}

}  // namespace vorbix::cmd
