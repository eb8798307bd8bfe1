#include "cmd/fingerprint.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/context.hpp"
#include "crypto/checksum.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "inventory/csv.hpp"
#include "inventory/stats.hpp"

namespace vorbix::cmd {

void FingerprintArgs::define(CLI::App& sub, FingerprintArgs& into) {
  sub.add_option("SRC_FOLDER", into.src_folder,
                 "directory waar de fingerprint van gemaakt moet worden")
      ->required();
}

namespace {

std::string current_dir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE) throw_last_os_error();
    buf.resize(buf.size() * 2);
  }
}

void change_dir(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) throw_last_os_error();
}

}  // namespace

std::string FingerprintArgs::run(const Arguments& args) const {
  std::fputs(fmt::format("Collecting file list from '{}' in '{}'\n", fs::lossy_utf8(src_folder),
                         fs::lossy_utf8(args.input_folder))
                 .c_str(),
             stdout);
  std::fflush(stdout);

  // The walk runs inside the input folder, so that the records' folders start
  // with the source folder exactly as typed.
  const std::string previous = current_dir();
  change_dir(args.input_folder);
  std::vector<stats::Stats> records;
  try {
    records = stats::_get_file_list(src_folder);
  } catch (...) {
    (void)::chdir(previous.c_str());
    throw;
  }
  change_dir(previous);

  const std::string name = Arguments::get_basename(src_folder) + ".csv";
  const std::string path = args.get_output_file(name);
  io::write_file_list(path, records);
  const std::string checksum = crypto::calculate_file_checksum(path);
  std::fputs(fmt::format("Fingerprint created: {} (MD5 checksum: {})\n", fs::lossy_utf8(path),
                         checksum)
                 .c_str(),
             stdout);
  return path;
}

}  // namespace vorbix::cmd
