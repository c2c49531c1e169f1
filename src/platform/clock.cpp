#include "platform/clock.hpp"

#include <algorithm>
#include <chrono>

namespace platform::clock {

// Built on to_local alone, so both systems answer from the same zone rules that format times
// (on Windows that keeps to the plain Win32 zone calls wine honours).
std::optional<std::int64_t> civil_seconds(const LocalDateTime& t) {
  using namespace std::chrono;
  year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
  if (!ymd.ok() || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60)
    return std::nullopt;
  return static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + t.hour * 3600 +
         t.minute * 60 + t.second;
}

std::vector<std::int64_t> from_local(const LocalDateTime& l) {
  // The wall-clock reading as if it were UTC; the answer lies within a day of it.
  auto civil = l.second > 59 ? std::nullopt : civil_seconds(l);
  if (!civil) return {};
  std::int64_t naive = *civil;
  std::vector<std::int32_t> offsets;
  for (std::int64_t probe : {naive - 86400, naive - 43200, naive, naive + 43200, naive + 86400}) {
    std::int32_t off = to_local(probe).utc_offset_secs;
    if (std::find(offsets.begin(), offsets.end(), off) == offsets.end()) offsets.push_back(off);
  }
  std::vector<std::int64_t> instants;
  for (std::int32_t off : offsets) {
    std::int64_t t = naive - off;
    LocalTime got = to_local(t);
    bool same = got.year == l.year && got.month == l.month && got.day == l.day && got.hour == l.hour &&
                got.minute == l.minute && got.second == l.second;
    if (same && std::find(instants.begin(), instants.end(), t) == instants.end()) instants.push_back(t);
  }
  std::sort(instants.begin(), instants.end());
  return instants;
}

}  // namespace platform::clock
