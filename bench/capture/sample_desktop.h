#pragma once

#include <cstdint>

#include "capture/image.h"

namespace tallyfern::bench {

// A picture that compresses and filters like a real desktop: a gradient wallpaper, a panel,
// overlapping windows with title bars and lines of "text" made of small glyph-sized marks.
inline Image sample_desktop(std::uint32_t width, std::uint32_t height) {
  Image image = make_image(width, height, ColorType::Rgba, 8);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
  };
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                  std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = y0; y < y0 + h && y < height; ++y) {
      for (std::uint32_t x = x0; x < x0 + w && x < width; ++x) put(x, y, r, g, b);
    }
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      put(x, y, static_cast<std::uint8_t>(30 + 60 * x / width),
          static_cast<std::uint8_t>(60 + 80 * y / height), 140);
    }
  }
  fill(0, 0, width, 28, 40, 40, 44);  // panel
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int window = 0; window < 5; ++window) {
    const std::uint32_t wx = width / 12 + window * width / 7;
    const std::uint32_t wy = 60 + window * height / 9;
    const std::uint32_t ww = width / 2, wh = height / 2;
    fill(wx, wy, ww, 30, 220, 220, 225);       // title bar
    fill(wx, wy + 30, ww, wh, 252, 252, 250);  // client area
    for (std::uint32_t line = wy + 44; line + 12 < wy + 30 + wh && line < height; line += 18) {
      std::uint32_t x = wx + 12;
      while (x + 10 < wx + ww - 12) {
        const std::uint32_t word = 3 + next() % 9;
        for (std::uint32_t c = 0; c < word && x + 7 < wx + ww - 12; ++c, x += 8) {
          const std::uint32_t glyph = next();
          for (std::uint32_t gy = 0; gy < 11; ++gy) {
            for (std::uint32_t gx = 0; gx < 6; ++gx) {
              if ((glyph >> ((gx + gy * 3) % 15)) & 1) {
                if (x + gx < width && line + gy < height) put(x + gx, line + gy, 30, 30, 34);
              }
            }
          }
        }
        x += 6;
      }
    }
  }
  return image;
}

}  // namespace tallyfern::bench
