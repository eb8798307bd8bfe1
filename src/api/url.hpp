// The service's URLs, built with libcurl's URL parser (part of the module
// kHttpModule; the program reaches it through HttpClient::service_url).
#pragma once

#include <string>
#include <vector>

namespace vorbix::api {

// HOST parsed as a URL and `segments` added below its path after "api/v1/",
// each percent-encoded as one path segment. See api::service_url for the
// rules and the errors.
std::string build_service_url(const std::string& host, const std::vector<std::string>& segments);

// Whether a URL's host (as the parser gives it) is this machine's loopback:
// "localhost" in any case, an address in 127.0.0.0/8, or [::1].
bool is_loopback_host(const std::string& host);

}  // namespace vorbix::api
