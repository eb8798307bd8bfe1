// The system and machine this build runs on, as the run header and the
// announcement name them.
#pragma once

#include <string>
#include <string_view>

namespace vorbix::util {

// "linux x86_64" for this build.
std::string platform();
std::string_view platform_os();
std::string_view platform_arch();

}  // namespace vorbix::util
