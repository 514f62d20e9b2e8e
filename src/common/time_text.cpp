#include "common/time_text.h"

#include <fmt/format.h>

namespace tallyfern {

namespace {

struct UtcParts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> clock;
};

UtcParts split_utc(SystemTime time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  return {std::chrono::year_month_day{day}, std::chrono::hh_mm_ss{time - day}};
}

std::string date_text(const std::chrono::year_month_day& ymd) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string fraction_text(long long nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

std::string rfc3339_utc(SystemTime time) {
  const UtcParts parts = split_utc(time);
  return fmt::format("{}T{:02}:{:02}:{:02}{}+00:00", date_text(parts.date),
                     parts.clock.hours().count(), parts.clock.minutes().count(),
                     parts.clock.seconds().count(), fraction_text(parts.clock.subseconds().count()));
}

std::string worked_on(SystemTime time) { return date_text(split_utc(time).date); }

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace tallyfern
