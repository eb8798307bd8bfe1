// The deposit service client: fetching a deposit's data and posting a signed
// announcement, over libcurl (HTTPS with certificate verification against the
// system trust store, 30 seconds per exchange).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::api {

// The total time limit of one exchange, in milliseconds, unless the caller
// gives another (a test meeting a service that never answers).
inline constexpr long kTimeoutMs = 30000;

// The largest answer bodies read: the deposit data (a few kilobytes) up to
// kMaxDataBytes, the announcement's answer up to kMaxBodyBytes. A service
// that sends more (or never stops sending) ends the exchange with
// body_too_large instead of filling the memory within the time limit.
inline constexpr std::size_t kMaxDataBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// "response body larger than {limit} MiB".
std::string body_too_large(std::size_t limit);

// The URL of `segments` below the service at `host` (HOST or VORBIX_HOST):
// HOST parsed as a URL (libcurl's parser), its path given a final "/" when
// it has none, then "api/v1/" and the segments, each percent-encoded as one
// path segment, joined by "/". HOST must use https, or http for a loopback
// host (localhost, 127.0.0.0/8, [::1]: by the host as the URL names it), and
// must have no user name, password, query or fragment. Errors:
//   "HOST moet met https:// beginnen (http:// alleen voor localhost,
//    127.0.0.0/8 en [::1]): {host}"
//   "HOST mag geen gebruikersnaam of wachtwoord bevatten: {host}"
//   "HOST mag geen query ('?') bevatten: {host}"
//   "HOST mag geen fragment ('#') bevatten: {host}"
//   "Ongeldige HOST: {host}", caused by the parser's error
//   "Ongeldig deel van de URL: '{segment}' (een deel mag niet leeg, "." of
//    ".." zijn)"
// with HOST shown as shown_host gives it.
std::string service_url(const std::string& host, const std::vector<std::string>& segments);

// HOST as the program shows it: a user name and password in it replaced by
// "***", so that they are never printed. Works on the text alone (no parser
// needed), for every command's run header.
std::string shown_host(std::string_view host);

// The deposit data: the deposit's identifier, the notary's public key (SPKI
// PEM text) and the notary certificate's identifier.
struct MakeResponse {
  std::string DEPOT;
  std::string KEY;
  std::string CERTIFICAAT;

  bool operator==(const MakeResponse&) const = default;
};

// GET `url`. The body decides, whatever the status: a MakeResponse is
// returned; an object with a string ERROR fails with exactly that text;
// anything else fails with "error decoding response body", caused by the JSON
// reader's error or by "data did not match any variant of untagged enum
// GuardedResponse" (or by body_too_large(kMaxDataBytes)). A failed exchange
// (one that takes longer than `timeout_ms` too) fails with the HTTP client's
// error.
MakeResponse get_notaris_key(std::string url, long timeout_ms = kTimeoutMs);

// POST {"bericht": announcement, "signature": signature} (compact JSON,
// Content-Type application/json) to `url`; returns the answer body as text.
// A status outside 200..299 fails with "Failed to send announcement",
// caused by the service's reason (refusal_cause); a body that cannot be read
// whole (cut off, or beyond kMaxBodyBytes) with "Failed to read response: "
// and the reason. The exchange takes at most `timeout_ms`.
std::string send_announcement(std::string url, std::string announcement, std::string signature,
                              long timeout_ms = kTimeoutMs);

// The request body of send_announcement.
std::string send_request_body(std::string_view announcement, std::string_view signature);

// Decodes an answer body with the character set named in a Content-Type value
// (UTF-8 when none is named; undecodable bytes become U+FFFD).
std::string decode_body(std::string_view body, std::string_view content_type);

// The GuardedResponse rule applied to a body, as get_notaris_key does.
MakeResponse parse_guarded_response(std::string_view body);

// Why the service refused an announcement, from its answer: the ERROR text
// of a JSON object, or else "status {status}" and, after ": ", the start of
// the body decoded as decode_body does. Either is cut at kCauseBytes
// (util::cut_outside_text).
inline constexpr std::size_t kCauseBytes = 200;
std::string refusal_cause(long status, std::string_view body, std::string_view content_type);

}  // namespace vorbix::api
