#include "util/module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "util/error.hpp"

namespace vorbix::util {

namespace {

std::string loader_error() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string program_folder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Failed to find the program's own file", {ec.message()});
  return self.parent_path().string();
}

void* module_symbol(std::string_view name, const char* symbol) {
  const std::filesystem::path folder = program_folder();
  const std::string beside = (folder / name).string();
  const std::string installed = (folder / VORBIX_MODULE_FOLDER).lexically_normal().string();
  const std::string path = exists(beside) ? beside : (std::filesystem::path(installed) / name).string();
  if (!exists(path)) {
    throw Error(fmt::format("Failed to load module {}", name),
                {fmt::format("not found beside the program ('{}') nor in '{}'", beside, installed)});
  }
  // Loading it again returns the handle of the first load. RTLD_NOW: a
  // module that needs what is not there fails here, not halfway through
  // its work; it stays loaded until the program ends.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw Error(fmt::format("Failed to load module '{}'", path), {loader_error()});
  dlerror();
  void* address = dlsym(handle, symbol);
  if (!address) throw Error(fmt::format("Failed to load module '{}'", path), {loader_error()});
  return address;
}

}  // namespace vorbix::util
