/*
 * Builds the opening texts of a run as plain strings; the run header begins with the banner, and
 * both take the current time through one local-time formatter.
 */
#include "ui/banner.hpp"

#include <ctime>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/platform.hpp"

namespace vorbix::ui {

namespace {

std::string local_time_text(std::time_t now, const char* format) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string banner() {
  return fmt::format("vorbix tool v{} - Copyright (c) 2019-{} Ostravel", kVersion,
                     local_time_text(std::time(nullptr), "%Y"));
}

std::string run_header(const std::vector<std::string>& argv, std::string_view host) {
  std::string command_line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // The blank goes before each argument but the first, and nothing is quoted: "a b" and "c" come
    // out as a b c.
    if (i) command_line += ' ';
    command_line += util::lossy_utf8(argv[i]);
  }
  return fmt::format("{}\nTijd: {}\nCommando: {}\nServer: {}\nPlatform: {}\n\n", banner(),
                     local_time_text(std::time(nullptr), "%d-%m-%Y %H:%M:%S"), command_line,
                     host, util::platform());
}

}  // namespace vorbix::ui
