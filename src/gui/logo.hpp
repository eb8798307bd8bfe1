// The program's logo, a PNG embedded in the binary when it is built; the
// window shows it as its icon.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <FL/Fl_RGB_Image.H>

namespace vorbix::gui::logo {

// The embedded PNG file, byte for byte.
std::span<const std::uint8_t> png();

// Decodes PNG bytes; null when they are no readable PNG image.
std::unique_ptr<Fl_RGB_Image> decode(std::span<const std::uint8_t> bytes);

// The widths of the window icons made from the logo.
inline constexpr int kIconWidths[] = {256, 128, 64, 32};

// The image scaled to each of kIconWidths (never enlarged), keeping its
// proportions. X11 carries all icons of a window in one property that has to
// fit in one request of at most 256 KiB; the logo at full size does not, and
// would leave the window without an icon.
std::vector<std::unique_ptr<Fl_RGB_Image>> icons(Fl_RGB_Image& image);

}  // namespace vorbix::gui::logo
