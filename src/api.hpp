// The deposit service client: fetching a deposit's data and posting a signed
// announcement, over libcurl (HTTPS with certificate verification against the
// system trust store, 30 seconds per exchange).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorbix::api {

// The total time limit of one exchange, in milliseconds.
inline constexpr long kTimeoutMs = 30000;

// The largest answer body read. Real answers are a few kilobytes; a service
// that sends more (or never stops sending) ends the exchange with
// kBodyTooLarge instead of filling the memory within the time limit.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
inline constexpr const char* kBodyTooLarge = "response body larger than 64 MiB";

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
// GuardedResponse" (or by kBodyTooLarge). A failed exchange fails with the
// HTTP client's error.
MakeResponse get_notaris_key(std::string url);

// POST {"bericht": announcement, "signature": signature} (compact JSON,
// Content-Type application/json) to `url`; returns the answer body as text.
// A status outside 200..299 fails with "Failed to send announcement"; a body
// that cannot be read whole (cut off, or beyond kMaxBodyBytes) with
// "Failed to read response: " and the reason.
std::string send_announcement(std::string url, std::string announcement, std::string signature);

// The request body of send_announcement.
std::string send_request_body(std::string_view announcement, std::string_view signature);

// Decodes an answer body with the character set named in a Content-Type value
// (UTF-8 when none is named; undecodable bytes become U+FFFD).
std::string decode_body(std::string_view body, std::string_view content_type);

// The GuardedResponse rule applied to a body, as get_notaris_key does.
MakeResponse parse_guarded_response(std::string_view body);

}  // namespace vorbix::api
