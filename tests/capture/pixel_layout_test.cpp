#include "capture/pixel_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyfern {
namespace {

struct LayoutCase {
  std::string name;
  PixelLayout layout;
  std::size_t stride;                // bytes from one row to the next, padding included
  std::vector<std::uint8_t> server;  // two rows of two pixels, as the server sends them
};

// Every case holds the same four pixels: (0x12, 0x34, 0x56), white, black and (0xff, 0, 0x80),
// each written in its layout by hand. Eight-bit samples are exact; the 16-bit case shows
// how 5- and 6-bit samples widen.
const std::vector<LayoutCase>& cases() {
  static const std::vector<LayoutCase> all = {
      {"blue green red unused, little-endian (the usual root)",
       {32, false, 0xff0000, 0x00ff00, 0x0000ff},
       8,
       {0x56, 0x34, 0x12, 0x00, 0xff, 0xff, 0xff, 0x77,  //
        0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0xff, 0x00}},
      {"the same masks, rows padded to 12 bytes",
       {32, false, 0xff0000, 0x00ff00, 0x0000ff},
       12,
       {0x56, 0x34, 0x12, 0x00, 0xff, 0xff, 0xff, 0x00, 0xee, 0xee, 0xee, 0xee,  //
        0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0xff, 0x00, 0xee, 0xee, 0xee, 0xee}},
      {"unused red green blue, big-endian",
       {32, true, 0xff0000, 0x00ff00, 0x0000ff},
       8,
       {0x00, 0x12, 0x34, 0x56, 0x77, 0xff, 0xff, 0xff,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x80}},
      {"red in the low byte, little-endian",
       {32, false, 0x0000ff, 0x00ff00, 0xff0000},
       8,
       {0x12, 0x34, 0x56, 0x00, 0xff, 0xff, 0xff, 0x00,  //
        0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x80, 0x00}},
      {"three bytes per pixel, little-endian",
       {24, false, 0xff0000, 0x00ff00, 0x0000ff},
       8,
       {0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x80, 0x00, 0xff, 0x00, 0x00}},
  };
  return all;
}

std::vector<std::uint8_t> converted(const LayoutCase& c) {
  Image out = make_image(2, 2, ColorType::Rgba, 8);
  // As a frame arrives, in strips: here one row each, the second written from row 1 on.
  convert_rows_to_rgba(c.layout, c.server.data(), c.stride, 0, 1, out);
  convert_rows_to_rgba(c.layout, c.server.data() + c.stride, c.stride, 1, 1, out);
  return {out.pixels.begin(), out.pixels.end()};
}

TEST(PixelLayout, EveryLayoutGivesTheSameOpaqueRgbaPixels) {
  const std::vector<std::uint8_t> expected = {0x12, 0x34, 0x56, 255, 0xff, 0xff, 0xff, 255,
                                              0x00, 0x00, 0x00, 255, 0xff, 0x00, 0x80, 255};
  for (const LayoutCase& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converted(c), expected);
  }
}

TEST(PixelLayout, SixteenBitSamplesAreWidenedToTheFullRange) {
  // 5-6-5, little-endian: 0x001f is full blue, 0x07e0 full green, 0xf800 full red, and
  // 0x8410 holds half of each range (16/31, 32/63, 16/31).
  const LayoutCase c{"5-6-5",
                     {16, false, 0xf800, 0x07e0, 0x001f},
                     4,
                     {0x1f, 0x00, 0xe0, 0x07,  //
                      0x00, 0xf8, 0x10, 0x84}};
  const std::vector<std::uint8_t> expected = {0,   0, 255, 255, 0,   255, 0,   255,
                                              255, 0, 0,   255, 131, 129, 131, 255};
  EXPECT_EQ(converted(c), expected);
}

}  // namespace
}  // namespace tallyfern
