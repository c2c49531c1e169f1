#include "common/time.hpp"

#include <atomic>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace common::time {

namespace {

std::atomic<std::int64_t (*)()> g_wall{nullptr};
std::atomic<std::chrono::steady_clock::time_point (*)()> g_monotonic{nullptr};

}  // namespace

std::int64_t now_secs() {
  if (auto wall = g_wall.load()) return wall();
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point now_monotonic() {
  if (auto monotonic = g_monotonic.load()) return monotonic();
  return std::chrono::steady_clock::now();
}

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
  if (__builtin_sub_overflow(now, then, &d))
    d = then > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  if (d < 0) d = 0;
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
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, sign, off / 3600, (off % 3600) / 60);
}

std::string format_utc_z(std::int64_t epoch_secs) {
  using namespace std::chrono;
  sys_seconds tp{seconds{epoch_secs}};
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos > text.size() || n > text.size() - pos) return std::nullopt;
  int value = 0;
  for (char c : text.substr(pos, n)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace common::time
