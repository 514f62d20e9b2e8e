#include "capture/capture.h"
#include "common/allocator.h"
#include "tracker/tracking_task.h"

namespace tallyfern {

namespace {

class DesktopScreenCapture final : public ScreenCapture {
 public:
  Result<std::vector<std::uint8_t>> capture(std::uint32_t max_width, bool blur) override {
    Result<std::vector<std::uint8_t>> png = capture_screenshot(max_width, blur);
    // The frame and its intermediate images are gone now; only the PNG is left.
    return_free_memory();
    return png;
  }
};

}  // namespace

ScreenCapture& desktop_screen_capture() {
  static DesktopScreenCapture capture;
  return capture;
}

}  // namespace tallyfern
