#pragma once
// Local time as the operating system's time zone rules give it.
#include <cstdint>
#include <optional>
#include <vector>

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

// A local calendar date and time, with no offset: what a wall clock shows.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;  // 0..59
};

// Seconds from 1970-01-01T00:00:00 to the calendar date and time `t` read as UTC; nullopt for a
// date that does not exist or a field out of range (a second of 60 is allowed, as the next second).
std::optional<std::int64_t> civil_seconds(const LocalDateTime& t);

// The Unix seconds at which local time reads `local`, earliest first: one normally, none when the
// clocks skip it (or it is no valid date), two when they show it twice.
std::vector<std::int64_t> from_local(const LocalDateTime& local);

}  // namespace platform::clock
