#include "capture/blur.h"

#include <algorithm>
#include <cmath>

namespace tallyfern {

namespace {

constexpr std::size_t kChannels = 4;

// Blurs one row across: the weighted sum of shifted copies of the edge-padded row, which the
// compiler turns into wide vector operations.
class RowBlur {
 public:
  RowBlur(std::size_t width, const std::vector<float>& kernel)
      : width_(width), kernel_(kernel), padded_((width + kernel.size() - 1) * kChannels) {}

  void run(const std::uint8_t* src, float* dst) {
    const std::size_t half = kernel_.size() / 2;
    for (std::size_t x = 0; x < width_ + 2 * half; ++x) {
      const std::size_t from = std::min(x > half ? x - half : 0, width_ - 1);
      for (std::size_t c = 0; c < kChannels; ++c) {
        padded_[x * kChannels + c] = src[from * kChannels + c];
      }
    }
    const std::size_t row_floats = width_ * kChannels;
    std::fill(dst, dst + row_floats, 0.0f);
    for (std::size_t k = 0; k < kernel_.size(); ++k) {
      const float weight = kernel_[k];
      const float* shifted = padded_.data() + k * kChannels;
      for (std::size_t i = 0; i < row_floats; ++i) dst[i] += weight * shifted[i];
    }
  }

 private:
  std::size_t width_;
  const std::vector<float>& kernel_;
  std::vector<float> padded_;
};

// Rows are blurred across as the column pass first needs them and kept in a ring of one
// kernel's height, so the intermediate result never needs a float copy of the whole image.
void blur_image_in_place(Image& image, const std::vector<float>& kernel) {
  const std::size_t width = image.width;
  const std::size_t height = image.height;
  const std::size_t row_floats = width * kChannels;
  const std::size_t taps = kernel.size();
  const auto half = static_cast<std::ptrdiff_t>(taps / 2);
  const std::size_t ring_rows = std::min(taps, height);
  std::vector<float> ring(row_floats * ring_rows);
  std::vector<float> acc(row_floats);
  RowBlur across(width, kernel);
  std::size_t next_row = 0;  // the first input row not yet blurred across
  auto row = [&](std::size_t y) { return ring.data() + (y % ring_rows) * row_floats; };
  auto clamp_row = [&](std::ptrdiff_t y) {
    return static_cast<std::size_t>(
        std::clamp<std::ptrdiff_t>(y, 0, static_cast<std::ptrdiff_t>(height) - 1));
  };
  for (std::size_t y = 0; y < height; ++y) {
    const std::size_t last = clamp_row(static_cast<std::ptrdiff_t>(y) + half);
    for (; next_row <= last; ++next_row) {
      across.run(image.pixels.data() + next_row * row_floats, row(next_row));
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < taps; ++k) {
      const float* source = row(clamp_row(static_cast<std::ptrdiff_t>(y + k) - half));
      const float weight = kernel[k];
      for (std::size_t i = 0; i < row_floats; ++i) acc[i] += weight * source[i];
    }
    // Every input row a later output row reads from the image lies below `last`, so row y of
    // the image is free to take its result.
    std::uint8_t* out = image.pixels.data() + y * row_floats;
    for (std::size_t i = 0; i < row_floats; ++i) {
      out[i] = static_cast<std::uint8_t>(std::clamp(acc[i], 0.0f, 255.0f) + 0.5f);
    }
  }
}

}  // namespace

float blur_sigma(std::uint32_t width) {
  return std::clamp(static_cast<float>(width) / 90.0f, 6.0f, 24.0f);
}

std::vector<float> gaussian_kernel(float sigma) {
  const float raw = 2.0f * ((sigma - 0.8f) / 0.3f + 1.0f) + 1.0f;
  auto taps = static_cast<std::size_t>(std::max(raw, 3.0f));
  if (taps % 2 == 0) ++taps;
  std::vector<float> kernel(taps);
  const float center = static_cast<float>(taps / 2);
  float sum = 0;
  for (std::size_t i = 0; i < taps; ++i) {
    const float t = (static_cast<float>(i) - center) / sigma;
    kernel[i] = std::exp(-0.5f * t * t);
    sum += kernel[i];
  }
  for (float& weight : kernel) weight /= sum;
  return kernel;
}

Image blur_image(const Image& image) {
  Image rgba = to_rgba8(image);
  if (rgba.width == 0 || rgba.height == 0) return rgba;
  blur_image_in_place(rgba, gaussian_kernel(blur_sigma(rgba.width)));
  return rgba;
}

}  // namespace tallyfern
