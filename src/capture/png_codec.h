#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "capture/image.h"
#include "common/error.h"

namespace tallyfern {

// Decodes a PNG file held in memory. Palette images become RGB (or RGBA with a transparency
// chunk), grey below 8 bits becomes 8-bit grey; 16-bit samples stay 16-bit.
// The error text is the decoder's own, without a prefix.
Result<Image> decode_png(std::span<const std::uint8_t> bytes);

// Encodes with the fastest compression setting and adaptive row filters (the encoder picks
// the best of the five PNG filters for each row). The error text is the encoder's own.
Result<std::vector<std::uint8_t>> encode_png(const Image& image);

}  // namespace tallyfern
