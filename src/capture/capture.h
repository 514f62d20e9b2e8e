#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"

namespace tallyfern {

// A PNG of the screen, scaled down to at most `max_width` pixels wide and blurred when asked.
// Tries the first monitor, seven screenshot tools, GNOME Shell and the desktop portal, in that
// order; on failure the message tells what every path did. Blocks, up to a minute when only
// the portal is left.
Result<std::vector<std::uint8_t>> capture_screenshot(std::uint32_t max_width, bool blur);

}  // namespace tallyfern
