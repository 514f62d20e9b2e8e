#pragma once

#include <cstdint>
#include <vector>

#include "common/allocator.h"

namespace tallyfern {

// How the samples of one pixel are laid out, as PNG names them.
enum class ColorType : std::uint8_t { Gray, GrayAlpha, Rgb, Rgba };

constexpr unsigned channel_count(ColorType type) {
  switch (type) {
    case ColorType::Gray: return 1;
    case ColorType::GrayAlpha: return 2;
    case ColorType::Rgb: return 3;
    case ColorType::Rgba: return 4;
  }
  return 4;
}

// The samples of an image: a frame is megabytes, so it gets pages of its own.
using PixelBuffer = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

// An in-memory picture: rows from top to bottom, no padding between rows. 16-bit samples are
// stored big-endian (as PNG stores them), so a decoded file can be encoded again unchanged.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorType color = ColorType::Rgba;
  std::uint8_t depth = 8;  // bits per sample: 8 or 16
  PixelBuffer pixels;

  unsigned bytes_per_pixel() const { return channel_count(color) * (depth / 8); }
  std::size_t row_bytes() const { return std::size_t{width} * bytes_per_pixel(); }
};

// An image of the given shape with every byte zero.
Image make_image(std::uint32_t width, std::uint32_t height, ColorType color, std::uint8_t depth);

// The same picture as 8-bit RGBA: grey is spread over red, green and blue, a missing alpha
// becomes fully opaque and 16-bit samples are rounded to 8 bits.
Image to_rgba8(const Image& image);

}  // namespace tallyfern
