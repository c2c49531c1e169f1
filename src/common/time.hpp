#pragma once
// The one source of "now", and the wall-clock stamps and relative ages shared by records,
// registry rows and envelopes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace common::time {

// Whole Unix seconds of the wall clock now (negative only for a clock set before 1970). Every
// reader of the wall clock asks this.
std::int64_t now_secs();
// The monotonic clock now, for rules about elapsed time (not for the deadlines of system waits).
std::chrono::steady_clock::time_point now_monotonic();
// now_secs() for stamps that cannot be negative: fatal stop "System clock before UNIX epoch" when
// the clock is before 1970.
std::int64_t now_secs_checked();
// The wall clock now in whole microseconds, for telling apart events within one second; with a
// wall source set, that source's seconds. Fatal stop as now_secs_checked before 1970.
std::int64_t now_micros_checked();

// The one test hook: where both readers take the time from (nullptr: the system's clocks).
struct Sources {
  std::int64_t (*wall_secs)() = nullptr;
  std::chrono::steady_clock::time_point (*monotonic)() = nullptr;
};
// Replaces the sources for the whole process and returns the ones before.
Sources set_sources(Sources sources);
// The sources in use now.
Sources sources();

// Seconds from 1970-01-01T00:00:00 to the calendar date and time `t`, read as UTC (the
// date-to-epoch arithmetic, written once; a second of 60 counts as the next second).
using platform::clock::civil_seconds;

// Current local time as "%Y-%m-%d %H:%M:%S" + " " + PST (UTC-8), PDT (UTC-7) or PT (any other offset).
std::string format_timestamp();

// format_timestamp for a given local time; the label comes from its offset alone.
std::string format_timestamp_at(const platform::clock::LocalTime& local);

// "{}s ago" .. "{}y ago" for now - then, saturating; a future `then` reads "0s ago".
std::string relative_time(std::int64_t then, std::int64_t now);

// "%Y-%m-%dT%H:%M:%S%:z" of a local time (offset as +hh:mm / -hh:mm).
std::string format_rfc3339_local(const platform::clock::LocalTime& local);

// "%Y-%m-%dT%H:%M:%SZ" of whole Unix seconds in UTC.
std::string format_utc_z(std::int64_t epoch_secs);

// The number written by exactly `n` ASCII digits at text[pos]; nullopt when any is missing or
// not a digit (for fixed-width date and time fields).
std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t n);

}  // namespace common::time

namespace common::time {

// Whole Unix seconds of an RFC 3339 date-time ("2026-05-14T12:00:00Z", "...T12:00:00.123+02:00";
// 'T' or 't' or a blank between date and time, 'Z' or 'z' or an offset); fractions are dropped.
// nullopt for anything else, an impossible date included.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace common::time
