#include "capture/post_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <utility>

#include "capture/blur.h"
#include "capture/png_codec.h"
#include "capture/resize.h"
#include "peers.h"

namespace tallyfern {
namespace {

using testing::pattern_image;
using testing::png_bytes;

// ---- Reference computations, written from the definitions rather than from the code ----

// One sample of an image, whatever its depth (16-bit samples are stored big-endian).
double sample_at(const Image& image, std::uint32_t x, std::uint32_t y, unsigned channel) {
  const unsigned channels = channel_count(image.color);
  const std::size_t index = (std::size_t{y} * image.width + x) * channels + channel;
  if (image.depth == 8) return image.pixels[index];
  return (unsigned{image.pixels[2 * index]} << 8) | image.pixels[2 * index + 1];
}

// Samples that change from pixel to pixel along rows and down columns alike, with no pattern a
// wrong filter could pass by luck.
Image noise_image(std::uint32_t width, std::uint32_t height, ColorType color,
                  std::uint8_t depth = 8) {
  Image image = make_image(width, height, color, depth);
  std::uint32_t state = 2024;
  for (std::uint8_t& byte : image.pixels) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

// The input samples one output sample of a side is made from, with their weights.
using Weights = std::vector<std::pair<std::uint32_t, double>>;

// The triangle filter by its definition, in double precision. Along a side scaled from `in` to
// `out` samples, output sample j is centred at (j + 1/2) * in / out in input coordinates; input
// sample i, centred at i + 1/2, weighs max(0, 1 - |i + 1/2 - centre| / s), where s = in / out
// when shrinking (the filter widens with the scale) and 1 otherwise; the weights of one output
// sample are divided by their sum.
std::vector<Weights> triangle_filter(std::uint32_t in, std::uint32_t out) {
  const double ratio = double(in) / double(out);
  const double s = std::max(ratio, 1.0);
  std::vector<Weights> filter(out);
  for (std::uint32_t j = 0; j < out; ++j) {
    const double centre = (j + 0.5) * ratio;
    double sum = 0;
    for (std::uint32_t i = 0; i < in; ++i) {
      const double weight = std::max(0.0, 1.0 - std::abs(i + 0.5 - centre) / s);
      if (weight > 0) filter[j].emplace_back(i, weight);
      sum += weight;
    }
    for (auto& [i, weight] : filter[j]) weight /= sum;
  }
  return filter;
}

// The image scaled to `size` by the triangle filter along rows and then down columns, unrounded:
// samples in row order, `channel_count` per pixel.
std::vector<double> reference_resize(const Image& image, Size size) {
  const unsigned channels = channel_count(image.color);
  const auto across = triangle_filter(image.width, size.width);
  const auto down = triangle_filter(image.height, size.height);
  std::vector<double> rows(std::size_t{size.width} * image.height * channels);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < size.width; ++x)
      for (unsigned c = 0; c < channels; ++c) {
        double sum = 0;
        for (const auto& [i, weight] : across[x]) sum += weight * sample_at(image, i, y, c);
        rows[(std::size_t{y} * size.width + x) * channels + c] = sum;
      }
  std::vector<double> out(std::size_t{size.width} * size.height * channels);
  for (std::uint32_t y = 0; y < size.height; ++y)
    for (std::uint32_t x = 0; x < size.width; ++x)
      for (unsigned c = 0; c < channels; ++c) {
        double sum = 0;
        for (const auto& [j, weight] : down[y]) {
          sum += weight * rows[(std::size_t{j} * size.width + x) * channels + c];
        }
        out[(std::size_t{y} * size.width + x) * channels + c] = sum;
      }
  return out;
}

// The blur strength by its definition: width / 90 in single precision, held within 6 ... 24.
float formula_sigma(std::uint32_t width) {
  return std::clamp(static_cast<float>(width) / 90.0f, 6.0f, 24.0f);
}

// The Gaussian kernel by its definition: 2 * ((sigma - 0.8) / 0.3 + 1) + 1 taps, at least 3, cut
// to an integer and raised to the next odd number when even; tap i weighs
// e^(-1/2 ((i - c) / sigma)^2), c the middle index, and the weights are divided by their sum.
std::vector<double> formula_kernel(float sigma) {
  const double raw = 2.0 * ((double(sigma) - 0.8) / 0.3 + 1.0) + 1.0;
  auto taps = static_cast<std::size_t>(std::max(raw, 3.0));
  if (taps % 2 == 0) ++taps;
  const double centre = double(taps / 2);
  std::vector<double> kernel(taps);
  double sum = 0;
  for (std::size_t i = 0; i < taps; ++i) {
    const double t = (double(i) - centre) / sigma;
    kernel[i] = std::exp(-0.5 * t * t);
    sum += kernel[i];
  }
  for (double& weight : kernel) weight /= sum;
  return kernel;
}

// A plain two-pass Gaussian of an 8-bit RGBA image with the formula's kernel, along rows and then
// down columns, pixels beyond an edge repeating the edge; unrounded.
std::vector<double> reference_blur(const Image& rgba) {
  const auto kernel = formula_kernel(formula_sigma(rgba.width));
  const int half = static_cast<int>(kernel.size() / 2);
  const int w = static_cast<int>(rgba.width), h = static_cast<int>(rgba.height);
  std::vector<double> mid(rgba.pixels.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (int k = 0; k < static_cast<int>(kernel.size()); ++k) {
          const int from = std::clamp(x + k - half, 0, w - 1);
          sum += kernel[k] * rgba.pixels[(y * w + from) * 4 + c];
        }
        mid[(y * w + x) * 4 + c] = sum;
      }
  std::vector<double> out(rgba.pixels.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (int k = 0; k < static_cast<int>(kernel.size()); ++k) {
          const int from = std::clamp(y + k - half, 0, h - 1);
          sum += kernel[k] * mid[(from * w + x) * 4 + c];
        }
        out[(y * w + x) * 4 + c] = sum;
      }
  return out;
}

// Every sample of `image` is the reference value rounded: at most half a step away from it, plus
// `slack` for the code's single-precision arithmetic.
void expect_rounded_reference(const Image& image, const std::vector<double>& reference,
                              double slack, const std::string& label) {
  const std::size_t samples = image.pixels.size() / (image.depth / 8);
  ASSERT_EQ(samples, reference.size()) << label;
  const unsigned channels = channel_count(image.color);
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t pixel = i / channels;
    const auto x = static_cast<std::uint32_t>(pixel % image.width);
    const auto y = static_cast<std::uint32_t>(pixel / image.width);
    ASSERT_NEAR(sample_at(image, x, y, i % channels), reference[i], 0.5 + slack)
        << label << " at (" << x << ", " << y << ") channel " << i % channels;
  }
}

struct FitCase {
  std::uint32_t width, height, max_width;
  Size expected;
};

class FittedSize : public ::testing::TestWithParam<FitCase> {};

TEST_P(FittedSize, FollowsTheRoundedDownBox) {
  const FitCase& c = GetParam();
  EXPECT_EQ(fitted_size(c.width, c.height, c.max_width), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FittedSize,
    ::testing::Values(FitCase{1920, 1080, 1280, {1280, 720}},
                      FitCase{2560, 1440, 1280, {1280, 720}}, FitCase{1366, 768, 1280, {1279, 719}},
                      FitCase{1280, 720, 1280, {1280, 720}},  // exactly as wide: unchanged
                      FitCase{1281, 720, 1280, {1279, 719}},  // one wider: resized
                      FitCase{800, 600, 1440, {800, 600}},    // narrower: unchanged
                      FitCase{1920, 1080, 0, {1, 1}},         // never below one pixel
                      FitCase{5000, 10, 100, {1, 1}}));       // box height rounds to 0

TEST(Resize, KeepsColourTypeAndSixteenBitDepth) {
  Image image = make_image(40, 20, ColorType::Rgb, 16);
  for (std::size_t i = 0; i < image.pixels.size(); i += 2) {
    image.pixels[i] = 0x12;
    image.pixels[i + 1] = 0x34;
  }
  const Image out = fit_to_width(image, 20);
  EXPECT_EQ(out.width, 20u);
  EXPECT_EQ(out.height, 10u);
  EXPECT_EQ(out.color, ColorType::Rgb);
  EXPECT_EQ(out.depth, 16);
  for (std::size_t i = 0; i < out.pixels.size(); i += 2) {
    ASSERT_EQ(out.pixels[i], 0x12);
    ASSERT_EQ(out.pixels[i + 1], 0x34);
  }
}

TEST(Resize, AveragesNeighboursWithTheTriangleFilter) {
  // Columns alternate black and white; halving the width with a linear filter gives grey.
  Image image = make_image(64, 4, ColorType::Gray, 8);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) image.pixels[y * 64 + x] = (x % 2) ? 255 : 0;
  }
  const Image out = resize_image(image, {32, 2});
  for (std::uint32_t x = 2; x < 30; ++x) EXPECT_NEAR(out.pixels[x], 128, 2) << x;
}

struct ResizeCase {
  std::uint32_t width, height;
  ColorType color;
  std::uint8_t depth;
  Size size;
};

void PrintTo(const ResizeCase& c, std::ostream* out) {
  *out << c.width << "x" << c.height << " to " << c.size.width << "x" << c.size.height << ", "
       << channel_count(c.color) << " channels of " << int{c.depth} << " bits";
}

class ResizeReference : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeReference, EverySampleIsTheTriangleFilterAlongRowsAndColumns) {
  const ResizeCase& c = GetParam();
  const Image image = noise_image(c.width, c.height, c.color, c.depth);
  const Image out = resize_image(image, c.size);
  ASSERT_EQ((Size{out.width, out.height}), c.size);
  ASSERT_EQ(out.color, c.color);
  ASSERT_EQ(out.depth, c.depth);
  // Single precision keeps 24 bits: far below one step at 8 bits, a fraction of one at 16.
  const double slack = c.depth == 8 ? 0.01 : 0.5;
  expect_rounded_reference(out, reference_resize(image, c.size), slack,
                           std::to_string(c.width) + "x" + std::to_string(c.height));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResizeReference,
    ::testing::Values(ResizeCase{97, 61, ColorType::Gray, 8, {40, 25}},  // uneven scales
                      ResizeCase{64, 48, ColorType::Rgb, 8, {32, 24}},   // exact halves
                      ResizeCase{50, 90, ColorType::Rgba, 8, {21, 13}},
                      ResizeCase{33, 40, ColorType::GrayAlpha, 16, {20, 17}},
                      ResizeCase{80, 10, ColorType::Rgb, 8, {30, 10}},  // rows only
                      ResizeCase{10, 80, ColorType::Rgb, 8, {10, 30}},  // columns only
                      ResizeCase{1366, 768, ColorType::Rgb, 8, {1279, 719}}));

struct SigmaCase {
  std::uint32_t width;
  float sigma;
  std::size_t taps;
};

class BlurStrength : public ::testing::TestWithParam<SigmaCase> {};

TEST_P(BlurStrength, SigmaAndTapCount) {
  const SigmaCase& c = GetParam();
  EXPECT_NEAR(blur_sigma(c.width), c.sigma, 0.01);
  EXPECT_EQ(gaussian_kernel(blur_sigma(c.width)).size(), c.taps);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlurStrength,
                         ::testing::Values(SigmaCase{1280, 14.22f, 93}, SigmaCase{540, 6.0f, 37},
                                           SigmaCase{100, 6.0f, 37}, SigmaCase{1440, 16.0f, 105},
                                           SigmaCase{2160, 24.0f, 157},
                                           SigmaCase{4000, 24.0f, 157}));

TEST(Blur, KernelIsNormalisedAndSymmetric) {
  const auto kernel = gaussian_kernel(6.0f);
  float sum = 0;
  for (float w : kernel) sum += w;
  EXPECT_NEAR(sum, 1.0f, 1e-5);
  for (std::size_t i = 0; i < kernel.size(); ++i) {
    EXPECT_FLOAT_EQ(kernel[i], kernel[kernel.size() - 1 - i]);
  }
  EXPECT_EQ(gaussian_kernel(0.1f).size(), 3u);  // never fewer than three taps
}

TEST(Blur, ReturnsEightBitRgbaAndRepeatsEdges) {
  // Left half red, right half blue, RGB at 16 bits.
  Image image = make_image(600, 40, ColorType::Rgb, 16);
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 600; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * 600 + x) * 6;
      (x < 300 ? p[0] : p[4]) = 0xff;
      (x < 300 ? p[1] : p[5]) = 0xff;
    }
  }
  const Image out = blur_image(image);
  ASSERT_EQ(out.color, ColorType::Rgba);
  ASSERT_EQ(out.depth, 8);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    return out.pixels.data() + (std::size_t{y} * 600 + x) * 4;
  };
  // Far from the boundary, and at the image's edges, colours stay pure.
  EXPECT_EQ(pixel(0, 0)[0], 255);
  EXPECT_EQ(pixel(0, 0)[2], 0);
  EXPECT_EQ(pixel(599, 39)[2], 255);
  EXPECT_EQ(pixel(599, 39)[3], 255);
  // At the boundary the two colours mix about evenly.
  EXPECT_NEAR(pixel(299, 20)[0], 128, 12);
  EXPECT_NEAR(pixel(300, 20)[2], 128, 12);
}

TEST(Blur, KernelWeighsEachTapByTheGaussianFormula) {
  for (float sigma : {0.1f, 6.0f, 7.3f, 1280.0f / 90.0f, 16.0f, 24.0f}) {
    const auto kernel = gaussian_kernel(sigma);
    const auto expected = formula_kernel(sigma);
    ASSERT_EQ(kernel.size(), expected.size()) << sigma;
    for (std::size_t i = 0; i < kernel.size(); ++i) {
      EXPECT_NEAR(kernel[i], expected[i], expected[i] * 1e-5) << sigma << " tap " << i;
    }
  }
}

TEST(Blur, MatchesAPlainTwoPassGaussian) {
  for (Size size : {Size{90, 150}, Size{700, 20}, Size{40, 1}, Size{1280, 30}}) {
    const Image image = pattern_image(size.width, size.height, ColorType::Rgba);
    expect_rounded_reference(blur_image(image), reference_blur(image), 0.01,
                             std::to_string(size.width) + "x" + std::to_string(size.height));
  }
}

TEST(Png, RoundTripsEveryColourTypeAndDepth) {
  for (ColorType color : {ColorType::Gray, ColorType::GrayAlpha, ColorType::Rgb, ColorType::Rgba}) {
    for (std::uint8_t depth : {std::uint8_t{8}, std::uint8_t{16}}) {
      const Image image = pattern_image(33, 17, color, depth);
      auto decoded = decode_png(png_bytes(image));
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->color, color);
      EXPECT_EQ(decoded->depth, depth);
      EXPECT_EQ(decoded->pixels, image.pixels);
    }
  }
}

TEST(Png, RejectsWhatIsNoPng) {
  const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  EXPECT_EQ(decode_png(text).error().message(), "not a PNG image");
  auto truncated = png_bytes(pattern_image(50, 50));
  truncated.resize(truncated.size() / 2);
  auto result = decode_png(truncated);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message().empty());
}

struct PostCase {
  std::uint32_t width, height;
  ColorType color;
  std::uint32_t max_width;
  bool blur;
  Size size;
  ColorType out_color;
};

class PostProcess : public ::testing::TestWithParam<PostCase> {};

TEST_P(PostProcess, ProducesAPngOfTheExpectedShape) {
  const PostCase& c = GetParam();
  auto png = post_process(pattern_image(c.width, c.height, c.color), c.max_width, c.blur);
  ASSERT_TRUE(png) << png.error().message();
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((Size{decoded->width, decoded->height}), c.size);
  EXPECT_EQ(decoded->color, c.out_color);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostProcess,
    ::testing::Values(
        PostCase{1920, 1080, ColorType::Rgba, 1280, false, {1280, 720}, ColorType::Rgba},
        PostCase{1366, 768, ColorType::Rgb, 1280, false, {1279, 719}, ColorType::Rgb},
        PostCase{300, 200, ColorType::Rgb, 1280, true, {300, 200}, ColorType::Rgba},
        PostCase{640, 100, ColorType::Gray, 320, true, {320, 50}, ColorType::Rgba},
        PostCase{640, 100, ColorType::Gray, 0, false, {1, 1}, ColorType::Gray}));

TEST(PostProcess, ResizesFirstThenBlursWithTheStrengthOfTheNewWidth) {
  // Shrunk from 1080 to 270 pixels the blur is 6 output pixels strong; blurring first would
  // spread 1080 / 90 = 12 source pixels, a quarter of that after shrinking.
  Image image = make_image(1080, 120, ColorType::Rgb, 8);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 3;
      p[0] = (x / 90) % 2 ? 255 : 0;
      p[1] = (y / 30) % 2 ? 255 : 0;
      p[2] = static_cast<std::uint8_t>(x * 255 / 1079);
    }
  }
  auto png = post_process(image, 270, true);
  ASSERT_TRUE(png) << png.error().message();
  auto out = decode_png(*png);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ((Size{out->width, out->height}), (Size{270, 30}));
  ASSERT_EQ(out->color, ColorType::Rgba);

  const auto resized = reference_resize(image, {270, 30});
  Image shrunk = make_image(270, 30, ColorType::Rgba, 8);
  for (std::size_t i = 0; i < resized.size(); ++i) {
    shrunk.pixels[i / 3 * 4 + i % 3] = static_cast<std::uint8_t>(std::lround(resized[i]));
  }
  for (std::size_t i = 3; i < shrunk.pixels.size(); i += 4) shrunk.pixels[i] = 255;
  // Where the shrunk sample falls on a tie the code may round it the other way; one step covers
  // that.
  expect_rounded_reference(*out, reference_blur(shrunk), 0.5, "270x30");
}

TEST(PostProcess, ReportsAnEncodingFailure) {
  auto png = post_process(Image{}, 1280, false);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "png encode: image has no pixels");
}

}  // namespace
}  // namespace tallyfern
