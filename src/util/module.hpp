// Modules: parts of the program built as shared objects of their own and
// loaded when a run needs them, so that a run that does not use them pays
// nothing for their libraries. A module is found beside the program's file
// (the build folder) or, as installed, in libexec/vorbix beside the program's
// bin folder. Its code uses the program's own functions, which the program
// exports to it.
#pragma once

#include <string>
#include <string_view>

namespace vorbix::util {

// The folder of the running program's file, symbolic links resolved.
std::string program_folder();

// The address of `symbol` in module `name` (a file name such as
// "vorbix-net.so"), loaded on first use and kept for the rest of the run.
// A module found in neither place, one that cannot be loaded (not a shared
// object, a library or a function of the program it needs missing) or one
// without `symbol` fails with "Failed to load module ..." naming the file,
// caused by the loader's own text.
void* module_symbol(std::string_view name, const char* symbol);

}  // namespace vorbix::util
