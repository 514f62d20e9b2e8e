/*
 * Builds zero-filled images and widens any supported sample layout to 8-bit RGBA, one pixel at a
 * time.
 */
#include "capture/image.h"

namespace tallyfern {

Image make_image(std::uint32_t width, std::uint32_t height, ColorType color, std::uint8_t depth) {
  Image image{width, height, color, depth, {}};
  // Rows have no padding, so the buffer is exactly row_bytes × height.
  image.pixels.assign(image.row_bytes() * height, 0);
  return image;
}

Image to_rgba8(const Image& image) {
  if (image.color == ColorType::Rgba && image.depth == 8) return image;
  Image out = make_image(image.width, image.height, ColorType::Rgba, 8);
  const unsigned channels = channel_count(image.color);
  const bool wide = image.depth == 16;
  const std::size_t count = std::size_t{image.width} * image.height;
  const std::uint8_t* src = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  auto sample = [&](std::size_t index) -> std::uint8_t {
    if (!wide) return src[index];
    // A 16-bit sample is read high byte first; adding 128 and dividing by 257 rounds to 8 bits, so
    // 65535 gives 255 and 32896 gives 128.
    const unsigned value = (unsigned{src[2 * index]} << 8) | src[2 * index + 1];
    return static_cast<std::uint8_t>((value + 128) / 257);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t base = i * channels;
    std::uint8_t* px = dst + 4 * i;
    // Grey and grey-with-alpha images have one colour sample, which is copied to red, green and
    // blue.
    if (channels <= 2) {
      px[0] = px[1] = px[2] = sample(base);
      px[3] = channels == 2 ? sample(base + 1) : 255;
    } else {
      px[0] = sample(base);
      px[1] = sample(base + 1);
      px[2] = sample(base + 2);
      px[3] = channels == 4 ? sample(base + 3) : 255;
    }
  }
  return out;
}

}  // namespace tallyfern
