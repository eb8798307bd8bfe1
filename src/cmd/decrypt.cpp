#include "cmd/decrypt.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/mod.hpp"
#include "crypto/hex.hpp"
#include "crypto/secret.hpp"
#include "crypto/vault.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"

namespace vorbix::cmd {

namespace {

// The final component of a path that is a name: "." components are skipped
// and a trailing "/" ignored; a path ending in ".." or without any name has
// none.
std::optional<std::string_view> final_name(std::string_view path) {
  std::optional<std::string_view> last;
  vorbix::path::Reader reader(path);
  while (auto c = reader.next()) {
    const auto kind = c->kind;
    if (kind == vorbix::path::Kind::Name || kind == vorbix::path::Kind::Parent) last = c->text;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The final name without its last extension: deposit.bin gives deposit,
// a.b.bin gives a.b, and a name whose only dot leads it (.bin) stays whole.
std::optional<std::string> stem(std::string_view path) {
  auto name = final_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(*name);
  return std::string(name->substr(0, dot));
}

}  // namespace

DecryptArgs DecryptArgs::create(const std::string& filename, std::string session_key) {
  return DecryptArgs{filename, std::move(session_key)};
}

void DecryptArgs::define(CLI::App& sub, DecryptArgs& into) {
  sub.add_option("FILENAME", into.filename, "bestandsnaam van het depotobject")->required();
  sub.add_option("SESSION_KEY", into.session_key, "eenmalige sleutel zoals ontvangen van de notaris")
      ->required();
}

std::string DecryptArgs::base_name(std::string_view filename) {
  const auto base = stem(filename);
  if (!base || !fs::is_valid_utf8(*base)) throw Error("unable to derive base name from file name");
  return *base;
}

std::string DecryptArgs::run(const Arguments& args) const {
  const std::string output = args.get_output_file(base_name(filename) + ".zip");

  crypto::SecretBytes key;
  try {
    key = crypto::SecretBytes(crypto::hex::decode(session_key));
  } catch (const Error&) {
    throw Error("Onbruikbare sessie-sleutel (heeft u onbedoeld een key-bestand gebruikt?)");
  }

  const std::string input = args.get_input_file(filename);
  struct stat st{};
  if (::stat(input.c_str(), &st) != 0) throw_last_os_error();
  const auto megabytes = static_cast<std::uint64_t>(st.st_size) / crypto::vault::kChunkSize;

  std::fputs(fmt::format("Ontsleutel depotobject '{}' ({} MB) met sessiesleutel naar '{}'\n",
                         fs::lossy_utf8(input), megabytes, fs::lossy_utf8(output))
                 .c_str(),
             stdout);
  std::fflush(stdout);

  crypto::vault::decrypt(key.span(), input, output);
  return output;
}

}  // namespace vorbix::cmd
