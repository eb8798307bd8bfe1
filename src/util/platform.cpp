/*
 * The preprocessor fixes one system name and one machine name when this is compiled, so nothing is
 * asked at run time; a target that matches no branch gives "unknown".
 */
#include "util/platform.hpp"

#include <fmt/format.h>

namespace vorbix::util {

std::string_view platform_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view platform_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string platform() { return fmt::format("{} {}", platform_os(), platform_arch()); }

}  // namespace vorbix::util
