#pragma once

#include <span>

namespace tallyfern {

// The window's 32 x 32 icon as 8-bit RGBA pixels, row by row (generated from icons/32x32.png).
std::span<const unsigned char, 4096> window_icon_rgba();

}  // namespace tallyfern
