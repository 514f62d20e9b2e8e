// Decoding PNG files that another encoder wrote: palettes, grey below 8 bits, transparency chunks
// and interlacing, none of which our own encoder ever produces.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/png_codec.h"

namespace tallyfern {
namespace {

const std::filesystem::path kFixtures = TALLYFERN_PNG_FIXTURES;

// Reads the whole file; a missing file gives an empty vector, which then fails the layout check.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A plain-text PGM ("P2") or PPM ("P3") picture with samples up to 255, as 8-bit grey or RGB.
Image read_plain_pnm(const std::filesystem::path& path) {
  // The header is read as four whitespace-separated values, then one value per sample; any other
  // magic or a maximum other than 255 gives an empty Image, as does a stream that failed before
  // all samples were read, and the test rejects an empty Image.
  std::ifstream in(path);
  std::string magic;
  std::uint32_t width = 0, height = 0;
  unsigned max_value = 0;
  in >> magic >> width >> height >> max_value;
  if ((magic != "P2" && magic != "P3") || max_value != 255) return {};
  Image image = make_image(width, height, magic == "P2" ? ColorType::Gray : ColorType::Rgb, 8);
  for (std::uint8_t& sample : image.pixels) {
    unsigned value = 0;
    in >> value;
    sample = static_cast<std::uint8_t>(value);
  }
  return in ? image : Image{};
}

// The source picture as a file with a transparency chunk keyed on black must decode: an alpha
// sample after each pixel, 0 for black and 255 for every other colour.
Image with_black_transparent(const Image& source) {
  // Assumes 8-bit samples with one or three channels. For RGB, (0, 0, 0) becomes (0, 0, 0, 0) and
  // (0, 0, 1) becomes (0, 0, 1, 255).
  const unsigned channels = channel_count(source.color);
  Image out = make_image(source.width, source.height,
                         channels == 1 ? ColorType::GrayAlpha : ColorType::Rgba, 8);
  const std::size_t count = std::size_t{source.width} * source.height;
  for (std::size_t i = 0; i < count; ++i) {
    bool black = true;
    for (unsigned c = 0; c < channels; ++c) {
      const std::uint8_t sample = source.pixels[i * channels + c];
      out.pixels[i * (channels + 1) + c] = sample;
      black = black && sample == 0;
    }
    out.pixels[i * (channels + 1) + channels] = black ? 0 : 255;
  }
  return out;
}

// What the file holds, read from its bytes rather than through the decoder under test.
struct FileLayout {
  int bit_depth = -1;
  int color_type = -1;
  bool interlaced = false;
  bool transparency_chunk = false;
  bool operator==(const FileLayout&) const = default;
};

// Reads header fields at their fixed PNG offsets: after the 8-byte signature come IHDR's length,
// type, width and height, putting bit depth at 24, colour type at 25 and interlace method at 28;
// 33 bytes cover the signature and a whole IHDR chunk.
FileLayout layout_of(const std::vector<std::uint8_t>& png) {
  FileLayout layout;
  if (png.size() < 33) return layout;
  layout.bit_depth = png[24];
  layout.color_type = png[25];
  layout.interlaced = png[28] == 1;
  // Walks chunks from just after the signature; each takes its big-endian data length plus 12
  // bytes for length, type and CRC, and the loop ends when fewer than 8 bytes remain for a length
  // and type.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = (std::uint32_t{png[at]} << 24) |
                                 (std::uint32_t{png[at + 1]} << 16) |
                                 (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
    if (std::string(png.begin() + at + 4, png.begin() + at + 8) == "tRNS") {
      layout.transparency_chunk = true;
    }
    at += std::size_t{length} + 12;
  }
  return layout;
}

std::ostream& operator<<(std::ostream& out, const FileLayout& layout) {
  return out << "depth " << layout.bit_depth << ", colour type " << layout.color_type
             << (layout.interlaced ? ", interlaced" : "")
             << (layout.transparency_chunk ? ", tRNS" : "");
}

struct FixtureCase {
  const char* file;
  const char* source;
  FileLayout layout;
  ColorType decoded;
};

// GoogleTest uses this to name the parameter in failure output, so a failure shows the file.
void PrintTo(const FixtureCase& c, std::ostream* out) {
  *out << c.file;
}

// PNG colour type codes as stored in IHDR.
constexpr int kGrey = 0, kRgb = 2, kPalette = 3;

class ForeignPng : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ForeignPng, DecodesToTheSourcePicture) {
  const FixtureCase& c = GetParam();
  const auto bytes = read_bytes(kFixtures / c.file);
  // Checking the fixture's own header first shows the file really uses the feature the case is
  // meant to cover.
  ASSERT_EQ(layout_of(bytes), c.layout) << c.file;
  const Image source = read_plain_pnm(kFixtures / c.source);
  ASSERT_FALSE(source.pixels.empty()) << c.source;
  // With a transparency chunk the expected picture gains alpha keyed on black; without one it is
  // the source itself.
  const Image expected = c.layout.transparency_chunk ? with_black_transparent(source) : source;

  auto decoded = decode_png(bytes);
  ASSERT_TRUE(decoded) << c.file << ": " << decoded.error().message();
  EXPECT_EQ(decoded->width, expected.width);
  EXPECT_EQ(decoded->height, expected.height);
  EXPECT_EQ(decoded->color, c.decoded);
  // Comparing with both the table and the expected picture keeps each table entry and
  // with_black_transparent in agreement.
  EXPECT_EQ(decoded->color, expected.color);
  // Every output is 8-bit, so sub-8-bit grey must come out spread over 0–255 to equal the PGM
  // samples, and palettes must come out as RGB or RGBA.
  EXPECT_EQ(decoded->depth, 8);
  EXPECT_EQ(decoded->pixels, expected.pixels) << c.file;
}

INSTANTIATE_TEST_SUITE_P(
    ImageMagickFiles, ForeignPng,
    ::testing::Values(
        FixtureCase{"palette-4bit.png", "colours.ppm", {4, kPalette, false, false}, ColorType::Rgb},
        FixtureCase{"palette-trns.png", "colours.ppm", {8, kPalette, false, true}, ColorType::Rgba},
        FixtureCase{"grey-1bit.png", "grey1.pgm", {1, kGrey, false, false}, ColorType::Gray},
        FixtureCase{"grey-2bit.png", "grey2.pgm", {2, kGrey, false, false}, ColorType::Gray},
        FixtureCase{"grey-4bit.png", "grey4.pgm", {4, kGrey, false, false}, ColorType::Gray},
        FixtureCase{"grey-trns.png", "grey4.pgm", {4, kGrey, false, true}, ColorType::GrayAlpha},
        FixtureCase{"rgb-trns.png", "colours.ppm", {8, kRgb, false, true}, ColorType::Rgba},
        FixtureCase{"rgb-adam7.png", "rich.ppm", {8, kRgb, true, false}, ColorType::Rgb},
        FixtureCase{"grey-2bit-adam7.png", "grey2.pgm", {2, kGrey, true, false}, ColorType::Gray},
        FixtureCase{
            "palette-trns-adam7.png", "colours.ppm", {4, kPalette, true, true}, ColorType::Rgba}));

}  // namespace
}  // namespace tallyfern
