/*
 * Gives access to the embedded logo bytes and decodes PNG data into an image, with null for input
 * that gives no usable picture.
 */
#include "cmd/gui/logo.hpp"

#include <climits>

#include <FL/Fl_PNG_Image.H>

// Generated at build time from logo.png.
extern "C" const std::uint8_t vorbix_logo_png[];
extern "C" const std::size_t vorbix_logo_png_size;

namespace vorbix::cmd::gui::logo {

std::span<const std::uint8_t> png() { return {vorbix_logo_png, vorbix_logo_png_size}; }

std::unique_ptr<Fl_RGB_Image> decode(std::span<const std::uint8_t> bytes) {
  // FLTK takes the length as an int, so larger inputs are refused before the cast.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  auto image = std::make_unique<Fl_PNG_Image>("logo.png", bytes.data(), static_cast<int>(bytes.size()));
  if (image->fail() || image->w() <= 0 || image->h() <= 0) return nullptr;
  return image;
}

}  // namespace vorbix::cmd::gui::logo
