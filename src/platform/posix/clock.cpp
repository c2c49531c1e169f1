/*
 * Breaks Unix seconds into local calendar fields using the C library's time zone rules.
 */
#include "platform/clock.hpp"

#include <ctime>

namespace platform::clock {

LocalTime to_local(std::int64_t epoch_secs) {
  std::time_t t = static_cast<std::time_t>(epoch_secs);
  std::tm tm{};
  ::tzset();
  ::localtime_r(&t, &tm);
  // A tm_year of 124 and tm_mon of 0 become 2024 and 1.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<std::int32_t>(tm.tm_gmtoff)};
}

}  // namespace platform::clock
