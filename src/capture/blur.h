#pragma once

#include <cstdint>
#include <vector>

#include "capture/image.h"

namespace tallyfern {

// The blur strength for an image of this width: width ÷ 90, held within 6 … 24.
float blur_sigma(std::uint32_t width);

// The normalised one-dimensional Gaussian kernel for `sigma`, with an odd number of taps:
// 2 × ((σ − 0.8) ÷ 0.3 + 1) + 1, at least 3, cut to an integer and made odd.
std::vector<float> gaussian_kernel(float sigma);

// Blurs every channel with the kernel of `blur_sigma(image.width)`, rows then columns, pixels
// beyond an edge repeating the edge. The result is always 8-bit RGBA.
Image blur_image(const Image& image);

}  // namespace tallyfern
