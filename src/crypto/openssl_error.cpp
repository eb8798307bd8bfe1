/*
 * Drains the calling thread's OpenSSL error queue into one comma-separated line, and throws that
 * line as an Error.
 */
#include "crypto/openssl_error.hpp"

#include <openssl/err.h>

#include "util/error.hpp"

namespace vorbix::crypto {

std::string openssl_error_text(const std::string& fallback) {
  // Oldest entry first, as OpenSSL queued them; each with its extra data.
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += ", ";
    text += buf;
    // The data pointer is text only when ERR_TXT_STRING is set; other entries add just their
    // code's own message.
    if ((flags & ERR_TXT_STRING) && data && *data) {
      text += ':';
      text += data;
    }
  }
  return text.empty() ? fallback : text;
}

void throw_openssl_error(const std::string& fallback) { throw Error(openssl_error_text(fallback)); }

}  // namespace vorbix::crypto
