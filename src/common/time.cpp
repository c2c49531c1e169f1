/*
 * Reads the wall and monotonic clocks and converts between epoch seconds and text. The clock
 * readers first consult the two process-wide source pointers, so one call to set_sources redirects
 * now_secs, both checked readers, now_monotonic and format_timestamp together. The formatting
 * functions otherwise work only on the values passed in. parse_rfc3339 cuts its fields out with
 * fixed_digits, then checks separators, ranges and calendar before doing any arithmetic.
 */
#include "common/time.hpp"

#include <atomic>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/fatal.hpp"

namespace common::time {

namespace {

// Null selects the system clock. Atomic because a source may be replaced while other threads read
// the time; each pointer is exchanged on its own.
std::atomic<std::int64_t (*)()> g_wall{nullptr};
std::atomic<std::chrono::steady_clock::time_point (*)()> g_monotonic{nullptr};

}  // namespace

std::int64_t now_secs() {
  if (auto wall = g_wall.load()) return wall();
  // Rounds down, not toward zero: half a second before 1970 gives -1, so now_secs_checked still
  // sees a negative value.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t now_secs_checked() {
  std::int64_t now = now_secs();
  if (now < 0) fatal("System clock before UNIX epoch");
  return now;
}

std::int64_t now_micros_checked() {
  // A replaced source has only whole seconds, so 12 becomes 12000000 and two calls within that
  // second compare equal.
  if (g_wall.load()) return now_secs_checked() * 1'000'000;
  const auto now =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now < 0) fatal("System clock before UNIX epoch");
  return now;
}

std::chrono::steady_clock::time_point now_monotonic() {
  if (auto monotonic = g_monotonic.load()) return monotonic();
  return std::chrono::steady_clock::now();
}

// The returned pair can be passed back in to restore the earlier sources.
Sources set_sources(Sources s) { return Sources{g_wall.exchange(s.wall_secs), g_monotonic.exchange(s.monotonic)}; }

Sources sources() { return Sources{g_wall.load(), g_monotonic.load()}; }

std::string format_timestamp_at(const platform::clock::LocalTime& t) {
  const char* label = t.utc_offset_secs == -28800 ? "PST" : t.utc_offset_secs == -25200 ? "PDT" : "PT";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     label);
}

std::string format_timestamp() { return format_timestamp_at(platform::clock::to_local(now_secs())); }

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t d;
  // The difference overflows only when the signs differ. A positive `then` means the true result
  // lies below the range and ends as "0s ago"; otherwise it lies above and ends in years.
  if (__builtin_sub_overflow(now, then, &d))
    d = then > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  if (d < 0) d = 0;
  // Each unit is cut off, not rounded: 3599 gives "59m ago". A month counts as 30 days and a year
  // as 365, so 364 days read "12mo ago".
  if (d < 60) return fmt::format("{}s ago", d);
  if (d < 3600) return fmt::format("{}m ago", d / 60);
  if (d < 86400) return fmt::format("{}h ago", d / 3600);
  if (d < 604800) return fmt::format("{}d ago", d / 86400);
  if (d < 2592000) return fmt::format("{}w ago", d / 604800);
  if (d < 31536000) return fmt::format("{}mo ago", d / 2592000);
  return fmt::format("{}y ago", d / 31536000);
}

std::string format_rfc3339_local(const platform::clock::LocalTime& t) {
  std::int32_t off = t.utc_offset_secs;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before this, leaving a magnitude to divide: -12600 becomes 3 hours and 30
  // minutes, written "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, sign, off / 3600, (off % 3600) / 60);
}

std::string format_utc_z(std::int64_t epoch_secs) {
  using namespace std::chrono;
  sys_seconds tp{seconds{epoch_secs}};
  // Flooring puts times before 1970 in the right day: -1 falls in day -1 with 86399 seconds left,
  // giving 1969-12-31T23:59:59Z.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t n) {
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos > text.size() || n > text.size() - pos) return std::nullopt;
  int value = 0;
  for (char c : text.substr(pos, n)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace common::time

#include <chrono>

namespace common::time {

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  auto year = fixed_digits(t, 0, 4), month = fixed_digits(t, 5, 2), day = fixed_digits(t, 8, 2);
  auto hour = fixed_digits(t, 11, 2), minute = fixed_digits(t, 14, 2), second = fixed_digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Reading the seconds at 17 and 18 proved at least 19 characters, so these indices are in range.
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // 60 is a leap second; it reads as the next second's start, like the system clock gives it.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects month 13 and days such as 2025-02-29.
  if (!date.ok()) return std::nullopt;

  std::size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos, ++digits;
    if (digits == 0) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    auto oh = fixed_digits(t, pos + 1, 2), om = fixed_digits(t, pos + 4, 2);
    if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text after the zone makes the whole input invalid.
  if (pos != t.size()) return std::nullopt;
  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Local time is ahead of UTC by the offset, so it is subtracted: 14:00:00+02:00 loses 7200
  // seconds and gives 12:00:00 UTC.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

}  // namespace common::time
