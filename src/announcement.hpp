// The announcement ("aanmeldbericht"): the eleven-field record of one deposit,
// its file form (pretty JSON in a fixed member order) and its compact text
// (the form that `send` signs and posts).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "crypto/secret.hpp"

namespace vorbix::announcement {

struct Announcement {
  // The members in the order in which they are always written.
  std::string BASE_NAME;
  std::string CERTIFICAAT;
  std::string CHECKSUM;
  std::string DEPOT;
  std::uint64_t FILE_COUNT = 0;
  std::string FINGERPRINT;
  std::string KEY;
  std::vector<std::string> SUSPECTS;
  std::string TIME;
  std::string VERSION;
  std::string PLATFORM;

  // Stands for `new`: BASE_NAME, TIME and VERSION from the arguments, PLATFORM
  // of the running build, everything else empty.
  static Announcement create(std::string base_name, std::string time, std::string version);

  // Opens and parses an announcement file. Members in any order, unknown
  // members ignored, a missing PLATFORM becomes default_platform(). Errors:
  // the system's for the file; for one that is no regular file (a pipe, a
  // device) or holds more than 1 MiB, those of util::read_small_file, before
  // anything is parsed; otherwise the JSON reader's, ending in
  // " at line L column C".
  static Announcement read(const std::string& path);
  // The same for a text in memory.
  static Announcement parse(std::string_view text);

  // Creates (or truncates) the file and writes pretty(); no newline at the end.
  void write(const std::string& path) const;

  // The file form: two-space indentation, members in table order.
  std::string pretty() const;
  // The compact text: the same members and escaping, no white space outside
  // strings.
  std::string compact() const;

  // Hex-decodes KEY and unwraps it with RSA-OAEP (SHA-256) with the private key.
  crypto::SecretBytes decrypt_key(EVP_PKEY* private_key) const;

  static std::string default_platform();

  bool operator==(const Announcement&) const = default;
};

// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff] +HH:MM[:SS]" for a moment of
// the real-time clock, in the local time zone.
std::string format_local_time(const std::timespec& moment);
// The same for now.
std::string local_time_now();

// A JSON string literal with the announcement's escaping rules: \" \\ \b \f \n
// \r \t, other controls as \u00xx, everything else (also "/" and non-ASCII)
// as is.
std::string json_quote(std::string_view text);

}  // namespace vorbix::announcement
