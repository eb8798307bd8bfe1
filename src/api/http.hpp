// The HTTP exchanges of the deposit service client, behind an interface: the
// client itself (libcurl, src/api/curl.cpp) is the module kHttpModule, which
// the program loads only for the commands that talk to the service; a
// program that has it linked in (the unit tests) uses it directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::api {

inline constexpr const char* kHttpModule = "vorbix-net.so";
inline constexpr const char* kHttpFactory = "vorbix_net_client";

// What one exchange brought back.
struct Exchange {
  bool failed = false;      // the exchange did not end with a whole answer
  std::string error;        // then the client's error text
  long status = 0;          // 0 when no answer status was received
  std::string content_type;
  std::string body;
  bool too_large = false;   // the body went beyond the exchange's limit
  // A POST that the service redirected with 303 (See Other), which would go
  // on as a GET; the exchange stops there.
  bool see_other = false;
  std::string location;     // that answer's Location
};

class HttpClient {
 public:
  // One exchange with `url`: a GET, or a POST of `post_body` as JSON, whose
  // answer body is read up to `max_body` bytes, all within `timeout_ms`.
  // Fails only when the client cannot be set up; what the exchange meets is
  // told in the Exchange.
  virtual Exchange perform(const std::string& url, const std::string* post_body,
                           std::size_t max_body, long timeout_ms) = 0;

  // The URL of `segments` below the service at `host` (api::service_url).
  virtual std::string service_url(const std::string& host,
                                  const std::vector<std::string>& segments) = 0;

 protected:
  ~HttpClient() = default;
};

using HttpFactory = HttpClient*();

// `s` without the spaces and tabs around it: the white space HTTP allows
// around a header field's value and its parameters.
inline std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace vorbix::api

// The client's factory, by the name kHttpFactory: the one client of the
// module, valid until the program ends.
extern "C" vorbix::api::HttpClient* vorbix_net_client();
