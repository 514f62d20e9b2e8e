#include "capture/pixel_layout.h"

#include <cstring>

namespace tallyfern {

namespace {

// Where one colour sits in a pixel value: shift it right by `shift`, then scale from `bits`.
struct ChannelMask {
  unsigned shift = 0;
  unsigned bits = 0;
};

ChannelMask mask_of(std::uint32_t mask) {
  ChannelMask out;
  if (mask == 0) return out;
  while ((mask & 1u) == 0) {
    mask >>= 1;
    ++out.shift;
  }
  while ((mask & 1u) != 0) {
    mask >>= 1;
    ++out.bits;
  }
  return out;
}

std::uint8_t channel_value(std::uint32_t pixel, ChannelMask mask) {
  if (mask.bits == 0) return 0;
  const std::uint32_t value = (pixel >> mask.shift) & ((1u << mask.bits) - 1);
  if (mask.bits >= 8) return static_cast<std::uint8_t>(value >> (mask.bits - 8));
  return static_cast<std::uint8_t>(value * 255 / ((1u << mask.bits) - 1));
}

// Blue, green, red and an unused byte per pixel: the root of nearly every 24-bit screen on a
// little-endian machine.
bool is_bgrx(const PixelLayout& layout) {
  return layout.bits_per_pixel == 32 && !layout.msb_first && layout.red_mask == 0xff0000 &&
         layout.green_mask == 0x00ff00 && layout.blue_mask == 0x0000ff;
}

// The common layout in one pass of whole pixels, which the compiler can vectorise; a capture
// converts a million pixels or more.
void convert_bgrx_row(const std::uint8_t* row, std::uint8_t* out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    std::uint8_t pixel[4];
    std::memcpy(pixel, row + 4 * x, 4);
    const std::uint8_t rgba[4] = {pixel[2], pixel[1], pixel[0], 255};
    std::memcpy(out + 4 * x, rgba, 4);
  }
}

// Any layout: each pixel's value is assembled from its bytes, then each channel is scaled.
struct AnyLayout {
  unsigned bytes;
  bool msb_first;
  ChannelMask red, green, blue;
};

void convert_any_row(const AnyLayout& layout, const std::uint8_t* row, std::uint8_t* out,
                     std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* p = row + x * layout.bytes;
    std::uint32_t pixel = 0;
    for (unsigned b = 0; b < layout.bytes; ++b) {
      const unsigned byte_index = layout.msb_first ? b : layout.bytes - 1 - b;
      pixel = (pixel << 8) | p[byte_index];
    }
    out[4 * x + 0] = channel_value(pixel, layout.red);
    out[4 * x + 1] = channel_value(pixel, layout.green);
    out[4 * x + 2] = channel_value(pixel, layout.blue);
    out[4 * x + 3] = 255;
  }
}

}  // namespace

void convert_rows_to_rgba(const PixelLayout& layout, const std::uint8_t* data, std::size_t stride,
                          std::uint32_t first_row, std::uint32_t row_count, Image& out) {
  const bool bgrx = is_bgrx(layout);
  const AnyLayout any{layout.bits_per_pixel / 8, layout.msb_first, mask_of(layout.red_mask),
                      mask_of(layout.green_mask), mask_of(layout.blue_mask)};
  for (std::size_t y = 0; y < row_count; ++y) {
    const std::uint8_t* row = data + y * stride;
    std::uint8_t* out_row = out.pixels.data() + (first_row + y) * out.row_bytes();
    if (bgrx) {
      convert_bgrx_row(row, out_row, out.width);
    } else {
      convert_any_row(any, row, out_row, out.width);
    }
  }
}

}  // namespace tallyfern
