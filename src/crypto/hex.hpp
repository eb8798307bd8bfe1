// Hexadecimal text for byte strings: lowercase out, either case in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::crypto::hex {

std::string encode(std::span<const std::uint8_t> bytes);

// Fails with "Odd number of digits" (checked first) or
// "Invalid character '{c}' at position {i}".
std::vector<std::uint8_t> decode(std::string_view text);

}  // namespace vorbix::crypto::hex
