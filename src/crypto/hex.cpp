#include "crypto/hex.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace vorbix::crypto::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as a character: a byte above 0x7f stands for the code
// point of the same number, so the message stays valid UTF-8. A NUL byte is
// shown as \0: an error text is read up to its first NUL, and the rest of
// the message (the position) would be lost.
std::string shown_char(unsigned char c) {
  if (c == 0) return "\\0";
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::vector<std::uint8_t> decode(std::string_view text) {
  if (text.size() % 2 != 0) throw Error("Odd number of digits");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = digit_value(c);
    if (v < 0) throw Error(fmt::format("Invalid character '{}' at position {}", shown_char(c), i));
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return out;
}

}  // namespace vorbix::crypto::hex
