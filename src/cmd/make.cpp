#include "cmd/make.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/mod.hpp"
#include "crypto/checksum.hpp"
#include "crypto/encrypt.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"
#include "crypto/vault.hpp"
#include "error.hpp"
#include "fsutil.hpp"
#include "io.hpp"
#include "stats.hpp"

namespace vorbix::cmd {

namespace {

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string shown(const std::string& path) { return fs::lossy_utf8(path); }

}  // namespace

void MakeArgs::define(CLI::App& sub, MakeArgs& into) {
  sub.add_option("NUMBER", into.number,
                 "unieke identifier van het dossier (of registratienummer van het depot)")
      ->required();
  sub.add_option("SRC_FOLDER", into.src_folder,
                 "de bronmap die alle bestanden bevat die moeten worden opgenomen in het "
                 "depotobject")
      ->required();
  sub.add_option("BASE_NAME", into.base_name, "Naam van de uitvoerbestanden (zonder extensie)");
}

std::string derive_base_name(const std::string& src_folder) {
  std::string_view s = src_folder;
  // Trailing separators and "." components do not name anything.
  while (!s.empty() && (s.back() == '/' || s.ends_with("/."))) {
    s.remove_suffix(s.back() == '/' ? 1 : 2);
  }
  const std::string_view name = fs::file_name(s);
  if (name.empty() || name == "." || name == ".." || !fs::is_valid_utf8(name)) {
    throw Error("unable to derive base name from src folder");
  }
  return std::string(name);
}

std::string deposit_summary(const Announcement& a) {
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

Announcement MakeArgs::run(const Arguments& args) const {
  const std::string url = args.get_url({"staging", number});
  say(fmt::format("Getting depot data from server: {}", url));
  const api::MakeResponse response = api::get_notaris_key(url);
  return process(args, response);
}

Announcement MakeArgs::process(const Arguments& args, const api::MakeResponse& response) const {
  const std::string base = base_name ? *base_name : derive_base_name(src_folder);
  Announcement a =
      Announcement::create(base, announcement::local_time_now(), std::string(kVersion));

  // B.zip: the archive of the source folder.
  const std::string zip_path = args.get_output_file(base + ".zip");
  say(fmt::format("Zipping files in '{}'", shown(zip_path)));
  io::zip_dir(src_folder, zip_path);

  struct stat st{};
  if (::stat(zip_path.c_str(), &st) != 0) throw_last_os_error();
  const double megabytes = static_cast<double>(st.st_size) / 1048576.0;

  // B.bin: the archive sealed under a fresh session key, which lives only
  // until it has been wrapped for the notary.
  const std::string bin_path = args.get_output_file(base + ".bin");
  say(fmt::format("Encrypting files in '{}' ({:.2f} MB)", shown(bin_path), megabytes));
  {
    const crypto::SecretBytes session_key = crypto::vault::encrypt(zip_path, bin_path);

    say(fmt::format("Calculating checksum for '{}'", shown(bin_path)));
    a.CHECKSUM = crypto::calculate_file_checksum(bin_path);

    const crypto::key::Pkey notary_key = crypto::key::public_key_from_pem(response.KEY);
    a.KEY = crypto::hex::encode(crypto::encrypt::encrypt_data(notary_key.get(), session_key.span()));
  }
  a.DEPOT = response.DEPOT;
  a.CERTIFICAAT = response.CERTIFICAAT;

  // B.csv: the inventory of the source folder.
  const std::string csv_path = args.get_output_file(base + ".csv");
  say(fmt::format("Collecting file list '{}'", shown(csv_path)));
  const std::vector<stats::Stats> records = stats::_get_file_list(src_folder);
  if (records.empty()) throw Error("No files in source folder");
  io::write_file_list(csv_path, records);
  a.FILE_COUNT = records.size() - 1;
  a.FINGERPRINT = crypto::calculate_file_checksum(csv_path);

  // B.json: the announcement, last.
  const std::string json_path = args.get_output_file(base + ".json");
  say(fmt::format("Writing announcement '{}'", shown(json_path)));
  a.write(json_path);
  return a;
}

}  // namespace vorbix::cmd
