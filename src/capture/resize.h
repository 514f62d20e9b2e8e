#pragma once

#include <cstdint>

#include "capture/image.h"

namespace tallyfern {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The size an image of `width` × `height` takes when fitted to `max_width`: unchanged when it
// is no wider; otherwise fitted into a box `max_width` wide whose height is rounded down first,
// each side rounded to nearest and at least 1 (so 1366 × 768 at 1280 gives 1279 × 719).
Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// Scales with a triangle (linear) filter, rows then columns. Colour type and depth are kept.
Image resize_image(const Image& image, Size size);

// Shrinks to `max_width` when wider, by the rule of `fitted_size`.
Image fit_to_width(Image image, std::uint32_t max_width);

}  // namespace tallyfern
