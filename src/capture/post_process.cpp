#include "capture/post_process.h"

#include <fmt/format.h>

#include "capture/blur.h"
#include "capture/png_codec.h"
#include "capture/resize.h"

namespace tallyfern {

Result<std::vector<std::uint8_t>> post_process(Image image, std::uint32_t max_width, bool blur) {
  image = fit_to_width(std::move(image), max_width);
  if (blur) image = blur_image(image);
  auto png = encode_png(image);
  if (!png) return fail(fmt::format("png encode: {}", png.error().message()));
  return png;
}

}  // namespace tallyfern
