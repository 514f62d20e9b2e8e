#include "common/boot_clock.h"

#include <time.h>

namespace tallyfern {

BootClock::time_point BootClock::now() noexcept {
  timespec now{};
  // CLOCK_BOOTTIME exists on every kernel the program runs on; a failure is not expected.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace tallyfern
