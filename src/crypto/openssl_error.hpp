// OpenSSL's error queue as the text of an error.
#pragma once

#include <string>

namespace vorbix::crypto {

// Takes and clears the queue; `fallback` when it is empty.
std::string openssl_error_text(const std::string& fallback);

// Throws vorbix::Error with the queue's text.
[[noreturn]] void throw_openssl_error(const std::string& fallback);

}  // namespace vorbix::crypto
