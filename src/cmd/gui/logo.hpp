// The program's logo, a PNG embedded in the binary when it is built; the
// window shows it as its icon.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <FL/Fl_RGB_Image.H>

namespace vorbix::cmd::gui::logo {

// The embedded PNG file, byte for byte.
std::span<const std::uint8_t> png();

// Decodes PNG bytes; null when they are no readable PNG image.
std::unique_ptr<Fl_RGB_Image> decode(std::span<const std::uint8_t> bytes);

}  // namespace vorbix::cmd::gui::logo
