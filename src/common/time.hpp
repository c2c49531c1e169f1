#pragma once
// Wall-clock stamps and relative ages shared by records, registry rows and envelopes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace common::time {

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
