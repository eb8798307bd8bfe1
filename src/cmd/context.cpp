/*
 * Derives what commands need from the parsed global options: a verbosity level, paths inside the
 * two folders, service URLs, and a folder's own name, which is checked on disk before it is taken
 * from the path text.
 */
#include "cmd/context.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "api.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "util/fs.hpp"

namespace vorbix::cmd {

int Arguments::verbosity() const {
  // Both counts are widened to int first, so the level can drop below zero before the clamp: quiet
  // 5 alone gives -2, which becomes 0.
  int level = 3 + static_cast<int>(verbose) - static_cast<int>(quiet);
  return std::clamp(level, 0, 5);
}

std::string Arguments::get_output_file(std::string_view name) const {
  return util::join(output_folder, name);
}

std::string Arguments::get_input_file(std::string_view name) const {
  return util::join(input_folder, name);
}

std::string Arguments::get_url(const std::vector<std::string>& segments) const {
  return api::service_url(host, segments);
}

std::string Arguments::get_basename(const std::string& folder) {
  const std::string shown = util::lossy_utf8(folder);
  struct stat st{};
  // Takes the raw path, since shown may differ from it; stat follows links, so a link to a folder
  // passes and gives the link's own name.
  if (::stat(folder.c_str(), &st) != 0) {
    throw Error(fmt::format("Directory does not exist: {}", shown));
  }
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("Path must be a directory: {}", shown));

  // The last component that is a name: "." components are ignored except at
  // the start, where (like ".." and the root) they leave no name.
  const auto last = vorbix::util::last_component(folder);
  if (!last || last->kind != vorbix::util::Kind::Name) {
    throw Error(fmt::format("Unable to derive base name from folder: {}", shown));
  }
  std::string_view name = last->text;
  if (name.empty() || !util::is_valid_utf8(name)) {
    throw Error(fmt::format("Directory name is empty: {}", shown));
  }
  return std::string(name);
}

}  // namespace vorbix::cmd
