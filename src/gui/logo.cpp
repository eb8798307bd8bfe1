/*
 * Turns the embedded PNG into window icons: png() views the bytes without copying, decode() makes
 * one image of them and icons() scales that to several widths.
 */
#include "gui/logo.hpp"

#include <algorithm>
#include <climits>

#include <FL/Fl_PNG_Image.H>

// Generated at build time from logo.png.
extern "C" const std::uint8_t vorbix_logo_png[];
extern "C" const std::size_t vorbix_logo_png_size;

namespace vorbix::gui::logo {

std::span<const std::uint8_t> png() { return {vorbix_logo_png, vorbix_logo_png_size}; }

std::unique_ptr<Fl_RGB_Image> decode(std::span<const std::uint8_t> bytes) {
  // The size is passed on as an int, so a larger one must be refused first.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  auto image = std::make_unique<Fl_PNG_Image>("logo.png", bytes.data(), static_cast<int>(bytes.size()));
  if (image->fail() || image->w() <= 0 || image->h() <= 0) return nullptr;
  return image;
}

std::vector<std::unique_ptr<Fl_RGB_Image>> icons(Fl_RGB_Image& image) {
  std::vector<std::unique_ptr<Fl_RGB_Image>> out;
  if (image.w() <= 0 || image.h() <= 0) return out;
  for (const int wanted : kIconWidths) {
    const int w = std::min(wanted, image.w());
    // A 600x300 image at width 256 becomes 128 high; 1000x10 at width 32 would round to 0, hence
    // the minimum of 1.
    const int h = std::max(1, static_cast<int>(static_cast<long>(image.h()) * w / image.w()));
    // copy() of an RGB image is an RGB image; `image` itself stays untouched.
    auto* scaled = static_cast<Fl_RGB_Image*>(image.copy(w, h));
    out.emplace_back(scaled);
  }
  return out;
}

}  // namespace vorbix::gui::logo
