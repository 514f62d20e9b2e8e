#include "capture/post_process.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture/blur.h"
#include "capture/png_codec.h"
#include "capture/resize.h"
#include "peers.h"

namespace tallyfern {
namespace {

using testing::pattern_image;
using testing::png_bytes;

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

// A plain two-pass Gaussian with clamped edges, written for clarity rather than speed.
Image reference_blur(const Image& rgba) {
  const auto kernel = gaussian_kernel(blur_sigma(rgba.width));
  const int half = static_cast<int>(kernel.size() / 2);
  const int w = static_cast<int>(rgba.width), h = static_cast<int>(rgba.height);
  std::vector<float> mid(rgba.pixels.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        float sum = 0;
        for (int k = 0; k < static_cast<int>(kernel.size()); ++k) {
          const int from = std::clamp(x + k - half, 0, w - 1);
          sum += kernel[k] * rgba.pixels[(y * w + from) * 4 + c];
        }
        mid[(y * w + x) * 4 + c] = sum;
      }
  Image out = make_image(rgba.width, rgba.height, ColorType::Rgba, 8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        float sum = 0;
        for (int k = 0; k < static_cast<int>(kernel.size()); ++k) {
          const int from = std::clamp(y + k - half, 0, h - 1);
          sum += kernel[k] * mid[(from * w + x) * 4 + c];
        }
        out.pixels[(y * w + x) * 4 + c] = static_cast<std::uint8_t>(std::lround(sum));
      }
  return out;
}

TEST(Blur, MatchesAPlainTwoPassGaussian) {
  for (Size size : {Size{90, 150}, Size{700, 20}, Size{40, 1}}) {
    const Image image = pattern_image(size.width, size.height, ColorType::Rgba);
    const Image fast = blur_image(image);
    const Image slow = reference_blur(image);
    ASSERT_EQ(fast.pixels.size(), slow.pixels.size());
    for (std::size_t i = 0; i < fast.pixels.size(); ++i) {
      ASSERT_NEAR(fast.pixels[i], slow.pixels[i], 1)
          << size.width << "x" << size.height << " @" << i;
    }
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

TEST(PostProcess, ReportsAnEncodingFailure) {
  auto png = post_process(Image{}, 1280, false);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "png encode: image has no pixels");
}

}  // namespace
}  // namespace tallyfern
