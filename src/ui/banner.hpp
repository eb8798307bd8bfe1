// Who is speaking: the program's name and version, the banner that opens
// every run and titles the window, and the run header that the commands and
// the window's certificates tab print before their work.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorbix::ui {

inline constexpr std::string_view kProgram = "vorbix";
inline constexpr std::string_view kVersion = VORBIX_VERSION;
// Base URL of the operator's deposit service, used when neither HOST nor
// VORBIX_HOST is given.
inline constexpr std::string_view kDefaultHost = "https://depot.ostravel.nl/";

// "vorbix tool v2.0.5 - Copyright (c) 2019-{year} Ostravel": the first header
// line and the window title.
std::string banner();

// The run header: banner, time, command line (`argv` as given, the program
// name first), server, platform, empty line.
std::string run_header(const std::vector<std::string>& argv, std::string_view host);

}  // namespace vorbix::ui
