#include "capture/capture.h"
#include "tracker/tracking_task.h"

namespace tallyfern {

namespace {

class DesktopScreenCapture final : public ScreenCapture {
 public:
  Result<std::vector<std::uint8_t>> capture(std::uint32_t max_width, bool blur) override {
    return capture_screenshot(max_width, blur);
  }
};

}  // namespace

ScreenCapture& desktop_screen_capture() {
  static DesktopScreenCapture capture;
  return capture;
}

}  // namespace tallyfern
