// Where in the program a call was written, for the box of an internal fault:
// std::source_location where the standard library has it, and otherwise
// (clang 14 with GCC 12's library) the same three facts from the compilers'
// builtins, which both evaluate at the call site as default arguments.
#pragma once

#include <source_location>

namespace vorbix::gui {

#if defined(__cpp_lib_source_location)
using SourcePlace = std::source_location;
#else
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE(),
                                       const char* function = __builtin_FUNCTION()) noexcept {
    SourcePlace place;
    place.file_ = file;
    place.line_ = line;
    place.function_ = function;
    return place;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};
#endif

}  // namespace vorbix::gui
