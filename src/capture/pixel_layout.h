#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/image.h"

namespace tallyfern {

// How an X server lays out the pixels of an image it sends: the bits of one pixel, the byte
// order within it and where red, green and blue sit in its value.
struct PixelLayout {
  unsigned bits_per_pixel = 32;  // 16, 24 or 32
  bool msb_first = false;        // the server's image byte order
  std::uint32_t red_mask = 0;
  std::uint32_t green_mask = 0;
  std::uint32_t blue_mask = 0;
};

// Writes `row_count` rows of the server's pixels (`stride` bytes apart in `data`) into `out`, an
// 8-bit RGBA image as wide as they are, from its row `first_row` on, fully opaque. A frame comes
// in strips, so `data` holds only those rows: at least `stride` × `row_count` bytes.
void convert_rows_to_rgba(const PixelLayout& layout, const std::uint8_t* data, std::size_t stride,
                          std::uint32_t first_row, std::uint32_t row_count, Image& out);

}  // namespace tallyfern
