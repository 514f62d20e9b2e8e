#include "capture/resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tallyfern {

namespace {

// For each output position: the first input index and the normalised weights that follow it.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `max_count` per output position
  std::uint32_t max_count = 0;
};

Taps triangle_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double ratio = double(in_size) / double(out_size);
  const double scale = std::max(ratio, 1.0);  // widen the filter when shrinking
  const double support = scale;               // the triangle reaches one source pixel at scale 1
  Taps taps;
  taps.max_count = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  taps.start.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(std::size_t{out_size} * taps.max_count, 0.0f);
  std::vector<double> raw(taps.max_count);
  for (std::uint32_t out = 0; out < out_size; ++out) {
    const double center = (out + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(center - support));
    const auto right = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t first = std::clamp<std::int64_t>(left, 0, in_size - 1);
    const std::int64_t last = std::clamp<std::int64_t>(right, first + 1, in_size);
    double sum = 0;
    std::uint32_t n = 0;
    for (std::int64_t i = first; i < last && n < taps.max_count; ++i, ++n) {
      const double distance = std::abs((double(i) + 0.5 - center) / scale);
      raw[n] = std::max(0.0, 1.0 - distance);
      sum += raw[n];
    }
    if (sum <= 0) {  // cannot happen for a sane ratio; fall back to the nearest pixel
      raw[0] = 1;
      sum = 1;
      n = 1;
    }
    taps.start[out] = static_cast<std::uint32_t>(first);
    taps.count[out] = n;
    float* w = &taps.weights[std::size_t{out} * taps.max_count];
    for (std::uint32_t k = 0; k < n; ++k) w[k] = static_cast<float>(raw[k] / sum);
  }
  return taps;
}

template <unsigned Bytes>
float load(const std::uint8_t* p) {
  if constexpr (Bytes == 1) {
    return p[0];
  } else {
    return float((unsigned{p[0]} << 8) | p[1]);
  }
}

template <unsigned Bytes>
void store(std::uint8_t* p, float value) {
  constexpr float kMax = Bytes == 1 ? 255.0f : 65535.0f;
  const auto v = static_cast<unsigned>(std::clamp(value, 0.0f, kMax) + 0.5f);
  if constexpr (Bytes == 1) {
    p[0] = static_cast<std::uint8_t>(v);
  } else {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xff);
  }
}

template <unsigned Channels, unsigned Bytes>
Image resize_typed(const Image& image, Size size) {
  Image out = make_image(size.width, size.height, image.color, image.depth);
  const Taps across = triangle_taps(image.width, size.width);
  const Taps down = triangle_taps(image.height, size.height);
  const std::size_t mid_row = std::size_t{size.width} * Channels;

  // Rows are scaled across into floats as the column pass first needs them, and kept in a ring
  // just large enough for one output row's taps: a few rows instead of a whole float copy of
  // the image, which keeps the work in cache.
  const std::size_t ring_rows = down.max_count;
  std::vector<float> ring(mid_row * ring_rows);
  std::uint32_t next_row = 0;  // the first input row not yet scaled across
  auto scale_row = [&](std::uint32_t y) {
    const std::uint8_t* src = image.pixels.data() + y * image.row_bytes();
    float* dst = ring.data() + (y % ring_rows) * mid_row;
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const float* w = &across.weights[std::size_t{x} * across.max_count];
      const std::uint8_t* p = src + std::size_t{across.start[x]} * Channels * Bytes;
      float acc[Channels] = {};
      for (std::uint32_t k = 0; k < across.count[x]; ++k) {
        for (unsigned c = 0; c < Channels; ++c) {
          acc[c] += w[k] * load<Bytes>(p + (std::size_t{k} * Channels + c) * Bytes);
        }
      }
      for (unsigned c = 0; c < Channels; ++c) dst[std::size_t{x} * Channels + c] = acc[c];
    }
  };

  std::vector<float> acc(mid_row);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const std::uint32_t first = down.start[y];
    const std::uint32_t end = first + down.count[y];
    for (next_row = std::max(next_row, first); next_row < end; ++next_row) scale_row(next_row);
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &down.weights[std::size_t{y} * down.max_count];
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const float* row = ring.data() + ((first + k) % ring_rows) * mid_row;
      const float weight = w[k];
      for (std::size_t i = 0; i < mid_row; ++i) acc[i] += weight * row[i];
    }
    std::uint8_t* dst = out.pixels.data() + y * out.row_bytes();
    for (std::size_t i = 0; i < mid_row; ++i) store<Bytes>(dst + i * Bytes, acc[i]);
  }
  return out;
}

template <unsigned Channels>
Image resize_channels(const Image& image, Size size) {
  return image.depth == 16 ? resize_typed<Channels, 2>(image, size)
                           : resize_typed<Channels, 1>(image, size);
}

}  // namespace

Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  if (width <= max_width) return {width, height};
  const auto box_height = static_cast<std::uint32_t>(std::uint64_t{height} * max_width / width);
  const double ratio =
      std::min(double(max_width) / double(width), double(box_height) / double(height));
  auto side = [ratio](std::uint32_t length) {
    const double scaled = std::round(double(length) * ratio);
    return static_cast<std::uint32_t>(std::max(1.0, scaled));
  };
  return {side(width), side(height)};
}

Image resize_image(const Image& image, Size size) {
  if (size.width == image.width && size.height == image.height) return image;
  if (image.width == 0 || image.height == 0 || size.width == 0 || size.height == 0) return image;
  switch (channel_count(image.color)) {
    case 1: return resize_channels<1>(image, size);
    case 2: return resize_channels<2>(image, size);
    case 3: return resize_channels<3>(image, size);
    default: return resize_channels<4>(image, size);
  }
}

Image fit_to_width(Image image, std::uint32_t max_width) {
  if (image.width <= max_width) return image;
  return resize_image(image, fitted_size(image.width, image.height, max_width));
}

}  // namespace tallyfern
