// Where a deposit's files are read from and written to. The command line
// takes both folders from --input-folder and --output-folder; the window
// uses the folder a person chose.
#pragma once

#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace vorbix::deposit {

struct Folders {
  std::string input = ".";
  std::string output = ".";

  // A name joined to a folder the way a path join does (an absolute name
  // stands on its own).
  std::string input_file(std::string_view name) const { return util::join(input, name); }
  std::string output_file(std::string_view name) const { return util::join(output, name); }
};

}  // namespace vorbix::deposit
