#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/image.h"
#include "common/error.h"

namespace tallyfern {

// A monitor's rectangle on the X screen, as RandR reports it.
struct MonitorRect {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// Captures the first monitor that RandR lists (the primary one gets no preference) as 8-bit
// RGBA. `display` names the X display; nothing means `$DISPLAY`. Error texts:
// "enumerate monitors: {}", "no monitor found", "capture failed (screen-recording permission?):
// {}".
Result<Image> capture_first_monitor(const std::optional<std::string>& display);

}  // namespace tallyfern
