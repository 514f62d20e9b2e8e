#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "capture/image.h"
#include "common/error.h"

namespace tallyfern {

// Where the capture paths look and how long they may take. The defaults are those of the
// running program; tests point each path at a peer of their own.
struct CaptureSetup {
  std::optional<std::string> display;      // X display; nothing means `$DISPLAY`
  std::optional<std::string> tool_path;    // search path for the tools; nothing means `$PATH`
  std::optional<std::string> bus_address;  // session bus; nothing means the environment's
  std::chrono::milliseconds tool_time_limit{15000};
  std::chrono::milliseconds dbus_call_time_limit{10000};
  std::chrono::milliseconds portal_time_limit{60000};
};

// The capture chain without post-processing: the first image any path yields, or the message
// naming what every path did.
Result<Image> capture_image(const CaptureSetup& setup);

}  // namespace tallyfern
