#pragma once

#include <chrono>
#include <string>

namespace tallyfern {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// RFC 3339 in UTC, "+00:00" offset; a fraction only when not zero, in 3, 6 or 9 digits,
// the fewest that hold it exactly. Example: 2026-12-14T08:56:12.5+00:00 is written
// "2026-12-14T08:56:12.500+00:00".
std::string rfc3339_utc(SystemTime time);

// The UTC calendar date of `time` as "%Y-%m-%d".
std::string worked_on(SystemTime time);

// The current time as an RFC 3339 text.
std::string now_rfc3339();

}  // namespace tallyfern
