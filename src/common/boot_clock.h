#pragma once

#include <chrono>

namespace tallyfern {

// Linux's CLOCK_BOOTTIME as a std::chrono clock. Like the steady clock it never jumps when the
// wall clock is set, but unlike it it goes on counting while the machine sleeps: a lifetime or a
// gap measured on it includes the time asleep.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

}  // namespace tallyfern
