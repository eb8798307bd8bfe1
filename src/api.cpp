#include "api.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "announcement.hpp"
#include "api/http.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/json_tail.hpp"
#include "util/module.hpp"
#include "util/text.hpp"

// Null unless the client is linked into the program.
extern "C" vorbix::api::HttpClient* vorbix_net_client() __attribute__((weak));

namespace vorbix::api {

namespace {

using json = nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The HTTP client: linked in, or else the module, loaded on first use.
HttpClient& client() {
  static HttpClient& linked_or_loaded =
      vorbix_net_client ? *vorbix_net_client()
                        : *reinterpret_cast<HttpFactory*>(
                              util::module_symbol(kHttpModule, kHttpFactory))();
  return linked_or_loaded;
}

[[noreturn]] void throw_client_error(const std::string& url, const Exchange& ex) {
  throw Error(fmt::format("error sending request for url ({})", url), {ex.error});
}

// A refused announcement, with the service's reason as the cause.
[[noreturn]] void refused(const Exchange& ex) {
  throw Error("Failed to send announcement", {refusal_cause(ex.status, ex.body, ex.content_type)});
}

// nlohmann's parse error as "{description} at line L column C".
std::string describe(const json::parse_error& e, std::string_view text) {
  std::string_view what = e.what();
  const auto colon = what.find(": ");
  if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  const std::size_t end = std::min<std::size_t>(e.byte, text.size());
  return fmt::format("{} {}", what, util::json_error_place(text, end));
}

struct TooDeep {};

// The body as JSON, no deeper than util::kMaxJsonDepth; fails with the reason as
// the JSON reader words it.
json parse_body(std::string_view body) {
  try {
    return json::parse(body.begin(), body.end(),
                       [](int depth, json::parse_event_t event, json&) {
                         // `depth` counts the levels around the one that starts.
                         const bool starts = event == json::parse_event_t::object_start ||
                                             event == json::parse_event_t::array_start;
                         if (starts && static_cast<std::size_t>(depth) >= util::kMaxJsonDepth) {
                           throw TooDeep{};
                         }
                         return true;
                       });
  } catch (const json::parse_error& e) {
    throw Error(describe(e, body));
  } catch (const TooDeep&) {
    throw Error(util::json_too_deep(body, util::json_too_deep_end(body)));
  }
}

const std::string* string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The charset parameter of a Content-Type value, lower case; empty if none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    content_type.remove_prefix(pos + 1);
    pos = content_type.find(';');
    std::string param = trim(content_type.substr(0, pos));
    const auto eq = param.find('=');
    if (eq == std::string::npos) continue;
    if (lower(trim(std::string_view(param).substr(0, eq))) != "charset") continue;
    std::string value = trim(std::string_view(param).substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return lower(value);
  }
  return {};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// windows-1252, which the WHATWG encoding standard also uses for the
// iso-8859-1 and us-ascii labels.
std::string decode_windows_1252(std::string_view body) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(body.size());
  for (char ch : body) {
    const auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
  }
  return out;
}

bool is_windows_1252_label(const std::string& label) {
  static constexpr std::string_view kLabels[] = {
      "ansi_x3.4-1968", "ascii",     "cp1252",          "cp819",      "csisolatin1",
      "ibm819",         "iso-8859-1", "iso-ir-100",     "iso8859-1",  "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",        "latin1",     "us-ascii",
      "windows-1252",   "x-cp1252"};
  for (auto l : kLabels) {
    if (label == l) return true;
  }
  return false;
}

bool is_utf8_label(const std::string& label) {
  return label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8";
}

std::string decode_utf8(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  return util::lossy_utf8(body);
}

// A charset value as the converter may be given it: an HTTP token (letters,
// digits and !#$%&'*+-.^_`|~). Anything else ("utf-8//IGNORE") is no name of
// a character set.
bool is_token(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct IconvCloser {
  void operator()(iconv_t cd) const noexcept { iconv_close(cd); }
};
using Iconv = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

Iconv open_iconv(const char* to, const char* from) {
  const iconv_t cd = iconv_open(to, from);
  return Iconv(cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd);
}

// Runs `in` through the converter into `out`, up to the first byte sequence
// it cannot convert. Returns 0, or EILSEQ for a sequence that does not
// decode, or EINVAL for one cut off at the end of `in`.
int convert(iconv_t cd, std::string_view& in, std::string& out) {
  char* src = const_cast<char*>(in.data());  // iconv reads through it only
  std::size_t src_left = in.size();
  int result = 0;
  for (;;) {
    char buf[4096];
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    result = errno == EINVAL ? EINVAL : EILSEQ;
    break;
  }
  in = std::string_view(src, src_left);
  return result;
}

// How many bytes the character set spends on one "A" more: the step by which
// a unit that does not decode is passed over (2 for UTF-16, 4 for UTF-32,
// else 1).
std::size_t unit_size(const std::string& charset) {
  std::size_t size[2] = {0, 0};
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    const Iconv back = open_iconv(charset.c_str(), "UTF-8");
    std::string_view text = std::string_view("AA").substr(0, n);
    std::string out;
    if (!back || convert(back.get(), text, out) != 0) return 1;
    size[n - 1] = out.size();
  }
  return size[1] > size[0] ? size[1] - size[0] : 1;
}

// The body in any character set the platform's converter (iconv) knows;
// none when it knows no such set.
std::optional<std::string> decode_with_iconv(std::string_view body, const std::string& charset) {
  const Iconv cd = open_iconv("UTF-8", charset.c_str());
  if (!cd) return std::nullopt;
  const std::size_t unit = unit_size(charset);
  std::string out;
  out.reserve(body.size());
  for (;;) {
    const int problem = convert(cd.get(), body, out);
    if (problem == 0) break;
    // A unit that does not decode becomes U+FFFD, and so does a sequence
    // that the end of the body cuts off.
    out += "\xEF\xBF\xBD";
    if (problem == EINVAL) break;
    body.remove_prefix(std::min(unit, body.size()));
  }
  // A byte-order mark is no part of the text.
  if (std::string_view(out).substr(0, 3) == "\xEF\xBB\xBF") out.erase(0, 3);
  return out;
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (is_windows_1252_label(charset)) return decode_windows_1252(body);
  if (is_utf8_label(charset) || !is_token(charset)) return decode_utf8(body);
  if (auto text = decode_with_iconv(body, charset)) return *text;
  // A set the converter does not know: read as UTF-8, as when none is named,
  // rather than report an announcement the service accepted as not sent.
  return decode_utf8(body);
}

MakeResponse parse_guarded_response(std::string_view body) {
  const std::string decoding_error = "error decoding response body";
  json value;
  try {
    value = parse_body(body);
  } catch (const Error& e) {
    throw Error(decoding_error, {e.what()});
  }
  if (auto nul = util::nul_after_json_value(body)) throw Error(decoding_error, {*nul});
  if (value.is_object()) {
    const auto* depot = string_member(value, "DEPOT");
    const auto* key = string_member(value, "KEY");
    const auto* certificaat = string_member(value, "CERTIFICAAT");
    if (depot && key && certificaat) return MakeResponse{*depot, *key, *certificaat};
    // The service's text exactly as received, also past a NUL.
    if (const auto* error = string_member(value, "ERROR")) throw WholeTextError(*error);
  }
  throw Error(decoding_error, {"data did not match any variant of untagged enum GuardedResponse"});
}

std::string body_too_large(std::size_t limit) {
  return fmt::format("response body larger than {} MiB", limit >> 20);
}

std::string service_url(const std::string& host, const std::vector<std::string>& segments) {
  return client().service_url(host, segments);
}

std::string shown_host(std::string_view host) {
  // The authority runs from after "//" to the path, query or fragment; a
  // user name and password end at its last "@".
  const auto slashes = host.find("//");
  const std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const std::size_t end = std::min(host.find_first_of("/?#", start), host.size());
  const auto at = host.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(host);
  return fmt::format("{}***{}", host.substr(0, start), host.substr(start + at));
}

std::string refusal_cause(long status, std::string_view body, std::string_view content_type) {
  try {
    const json value = parse_body(body);
    if (value.is_object()) {
      if (const auto* error = string_member(value, "ERROR")) {
        return util::cut_outside_text(*error, kCauseBytes);
      }
    }
  } catch (const Error&) {
    // Not JSON: the body itself tells what there is to tell.
  }
  // Only the start is decoded: four bytes of the body give at least one
  // character in every character set.
  const std::string_view head = body.substr(0, 4 * kCauseBytes);
  const std::string decoded = decode_body(head, content_type);
  const std::string start = head.size() < body.size()
                                ? util::cut_outside_text(decoded, kCauseBytes, body.size())
                                : util::cut_outside_text(decoded, kCauseBytes);
  return start.empty() ? fmt::format("status {}", status)
                       : fmt::format("status {}: {}", status, start);
}

MakeResponse get_notaris_key(std::string url, long timeout_ms) {
  const Exchange ex = client().perform(url, nullptr, kMaxDataBytes, timeout_ms);
  if (ex.too_large) throw Error("error decoding response body", {ex.error});
  if (ex.failed) throw_client_error(url, ex);
  return parse_guarded_response(ex.body);
}

std::string send_request_body(std::string_view announcement, std::string_view signature) {
  return fmt::format("{{\"bericht\":{},\"signature\":{}}}", announcement::json_quote(announcement),
                     announcement::json_quote(signature));
}

std::string send_announcement(std::string url, std::string announcement, std::string signature,
                              long timeout_ms) {
  const std::string body = send_request_body(announcement, signature);
  const Exchange ex = client().perform(url, &body, kMaxBodyBytes, timeout_ms);
  if (ex.see_other) {
    throw Error("Failed to send announcement",
                {fmt::format("the service redirected it with status 303 to '{}', where it "
                             "would not be posted",
                             ex.location)});
  }
  const bool success = ex.status >= 200 && ex.status <= 299;
  if (ex.failed) {
    // Failed before an answer arrived, or while its body was being read.
    if (ex.status == 0) throw_client_error(url, ex);
    // What arrived of the answer still tells why.
    if (!success) refused(ex);
    throw Error(fmt::format("Failed to read response: {}", ex.error));
  }
  if (!success) refused(ex);
  return decode_body(ex.body, ex.content_type);
}

}  // namespace vorbix::api
