#pragma once
// Local time as the operating system's time zone rules give it.
#include <cstdint>

namespace platform::clock {

// A local calendar time and the UTC offset in force at that instant.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t utc_offset_secs = 0;  // seconds east of UTC
};

// Converts whole Unix seconds to local time with the offset in force then.
LocalTime to_local(std::int64_t epoch_secs);

}  // namespace platform::clock
