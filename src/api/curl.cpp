// The deposit service client's HTTP exchanges over libcurl: the module
// vorbix-net.so (see api/http.hpp).
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api.hpp"
#include "api/http.hpp"
#include "api/url.hpp"
#include "util/error.hpp"

namespace vorbix::api {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
  });
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  const auto low = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [&](char a, char b) { return low(a) == low(b); });
}

// An exchange while it runs.
struct Transfer {
  Exchange ex;
  std::size_t max_body = 0;
  bool posting = false;
  int head_status = 0;  // the status of the answer whose head is coming in
};

// Watches the heads of the answers. An answer to the announcement's POST is
// only its answer while the request stays a POST: the client keeps POST and
// body across 301, 302, 307 and 308, but a 303 means "GET the result
// there", so the exchange ends at the 303.
std::size_t watch_head(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    t->head_status = 0;
    t->ex.location.clear();
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      if (code.size() == 3 && std::all_of(code.begin(), code.end(),
                                          [](char c) { return c >= '0' && c <= '9'; })) {
        t->head_status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
  } else if (line.size() > 9 && starts_with_ignoring_case(line, "location:")) {
    t->ex.location = trim(line.substr(9));
  } else if (line.empty() && t->posting && t->head_status == 303) {
    t->ex.see_other = true;
    return 0;  // ends the exchange before the client turns to a GET
  }
  return n;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->max_body - t->ex.body.size()) {
    t->ex.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->ex.body.append(data, n);
  return n;
}

void check(CURLcode rc) {
  if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
}

class CurlClient final : public HttpClient {
 public:
  // One exchange with a fresh client: the library's defaults (certificate
  // and host name verification against the system trust store, proxies from
  // the environment) plus the total time limit. Redirects are followed, but
  // an https exchange never to plain http, and a POST only where it stays a
  // POST (see watch_head).
  Exchange perform(const std::string& url, const std::string* post_body, std::size_t max_body,
                   long timeout_ms) override {
    global_init();
    CurlHandle curl(curl_easy_init());
    if (!curl) throw Error("Failed to initialise the HTTP client");
    CURL* c = curl.get();
    Transfer t;
    t.max_body = max_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The client takes the scheme in any case, and so does this rule.
    const bool https = starts_with_ignoring_case(url, "https://");

    check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
    check(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
    check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms));
    check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
    check(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L));
    check(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https"));
    check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body));
    check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
    check(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &watch_head));
    check(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));

    Slist headers;
    if (post_body) {
      curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
      // No "Expect: 100-continue" round trip for the small body.
      if (list) list = curl_slist_append(list, "Expect:");
      if (!list) throw Error("Failed to build the request headers");
      headers.reset(list);
      check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
      check(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(post_body->size())));
      check(curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data()));
      // A POST stays a POST with its body when it is redirected with 301 or
      // 302 too (as with 307 and 308), instead of turning into a GET whose
      // answer would be taken for the answer to the announcement.
      check(curl_easy_setopt(c, CURLOPT_POSTREDIR, CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
      t.posting = true;
    } else {
      check(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
    }

    const CURLcode code = curl_easy_perform(c);
    Exchange& ex = t.ex;
    if (code != CURLE_OK) {
      ex.failed = true;
      ex.error = ex.too_large ? body_too_large(max_body) : errbuf[0] ? errbuf : curl_easy_strerror(code);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
    char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
      ex.content_type = type;
    }
    return std::move(ex);
  }

  std::string service_url(const std::string& host,
                          const std::vector<std::string>& segments) override {
    global_init();
    return build_service_url(host, segments);
  }
};

}  // namespace

}  // namespace vorbix::api

extern "C" vorbix::api::HttpClient* vorbix_net_client() {
  static vorbix::api::CurlClient client;
  return &client;
}
