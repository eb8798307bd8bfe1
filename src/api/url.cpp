/*
 * Turns a configured HOST and a list of path segments into one complete URL, or throws an Error
 * that shows HOST only through shown_host. build_service_url parses HOST into a single CURLU
 * handle, checks its parts, then replaces that handle's path and reads the whole URL back from it.
 * Whether plain http is allowed rests on is_loopback_host, which judges the text of the host alone
 * and looks nothing up.
 */
#include "api/url.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "api.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vorbix::api {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A part of a parsed URL; none when the URL has no such part.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  // libcurl hands out an allocated copy, which must go back through curl_free, not free or delete.
  curl_free(value);
  return text;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An IPv4 address in dotted decimal, as the parser writes every form of one.
bool is_127_address(std::string_view host) {
  int octets = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Up to four digits are taken, so that an overlong run such as "0127" shows as digits == 4 and
    // is refused, while value stays at most 9999 and cannot overflow.
    while (digits < host.size() && host[digits] >= '0' && host[digits] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(host[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (octets == 0 && value != 127) return false;
    ++octets;
    host.remove_prefix(digits);
    if (host.empty()) return octets == 4;
    if (host.front() != '.' || octets == 4) return false;
    host.remove_prefix(1);
  }
}

[[noreturn]] void refuse_scheme(const std::string& host) {
  throw Error(fmt::format(
      "HOST moet met https:// beginnen (http:// alleen voor localhost, 127.0.0.0/8 en [::1]): {}",
      shown_host(host)));
}

}  // namespace

// Matches the whole host, so a name that only begins like a loopback one does not pass: in
// "127.0.0.1.example" a dot follows the fourth octet, which is_127_address refuses.
bool is_loopback_host(const std::string& host) {
  return lower(host) == "localhost" || host == "[::1]" || is_127_address(host);
}

std::string build_service_url(const std::string& host, const std::vector<std::string>& segments) {
  Url url(curl_url());
  if (!url) throw Error("Failed to initialise the URL parser");
  // Any scheme is parsed, so that one other than http or https is refused
  // below with the same words as a missing one.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, host.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_SCHEME) refuse_scheme(host);
  if (rc != CURLUE_OK) throw Error(fmt::format("Ongeldige HOST: {}", shown_host(host)), {curl_url_strerror(rc)});

  // The parser gives the scheme in lower case, whatever case HOST has.
  const std::string scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  const std::string name = part(url.get(), CURLUPART_HOST).value_or("");
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(name))) refuse_scheme(host);
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
      part(url.get(), CURLUPART_OPTIONS)) {
    throw Error(fmt::format("HOST mag geen gebruikersnaam of wachtwoord bevatten: {}",
                            shown_host(host)));
  }
  if (part(url.get(), CURLUPART_QUERY)) {
    throw Error(fmt::format("HOST mag geen query ('?') bevatten: {}", shown_host(host)));
  }
  if (part(url.get(), CURLUPART_FRAGMENT)) {
    throw Error(fmt::format("HOST mag geen fragment ('#') bevatten: {}", shown_host(host)));
  }

  // A path "/base" with the segments "a b" and "c/d" grows to "/base/", then "/base/api/v1/", and
  // ends as "/base/api/v1/a%20b/c%2Fd".
  std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
  if (!path.ends_with('/')) path += '/';
  path += "api/v1/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    // "." and ".." would be taken as steps in the path, not as names.
    if (segment.empty() || segment == "." || segment == "..") {
      throw Error(fmt::format(
          "Ongeldig deel van de URL: '{}' (een deel mag niet leeg, \".\" of \"..\" zijn)",
          segment));
    }
    // Escaping each segment by itself keeps a "/" inside it from opening another path level. The
    // check for an empty segment matters here too: given length 0, curl_easy_escape measures the
    // text with strlen instead.
    char* escaped = curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size()));
    if (!escaped) throw Error("Failed to encode a part of the URL");
    if (i) path += '/';
    path += escaped;
    curl_free(escaped);
  }
  // The path is already percent-encoded, so it is set without asking the parser to encode it.
  const CURLUcode set = curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0);
  if (set != CURLUE_OK) {
    throw Error(fmt::format("Ongeldige HOST: {}", shown_host(host)), {curl_url_strerror(set)});
  }
  std::optional<std::string> whole = part(url.get(), CURLUPART_URL);
  if (!whole) throw Error(fmt::format("Ongeldige HOST: {}", shown_host(host)));
  return *whole;
}

}  // namespace vorbix::api
