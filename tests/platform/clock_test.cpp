/*
 * Checks the conversions between local calendar fields and seconds since the Unix epoch.
 * from_local answers with a list, because a local time can name no instant, one, or two when
 * clocks go back. The first two tests pin the zone to Los Angeles so that the expected numbers
 * hold, the round trip runs in whatever zone the machine has, and civil_seconds is checked without
 * setting a zone.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <vector>

#include "support/zone.hpp"

namespace {

using platform::clock::from_local;
using platform::clock::LocalDateTime;

TEST(ClockLocalZone, LocalTimeToInstants) {
  test_support::ScopedEnv env;
  // A returned text is the reason the zone could not be set. The test is then skipped, since the
  // instants below hold for that zone only.
  if (auto why = test_support::switch_to_los_angeles(env)) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    LocalDateTime local;
    std::vector<std::int64_t> instants;
  };
  const Row rows[] = {
      {"summer time", {2026, 3, 29, 15, 30, 0}, {1774823400}},
      {"winter time", {2026, 1, 15, 4, 0, 0}, {1768478400}},
      {"skipped when clocks go forward", {2026, 3, 8, 2, 30, 0}, {}},
      {"last second before the gap", {2026, 3, 8, 1, 59, 59}, {1772963999}},
      {"repeated when clocks go back", {2026, 11, 1, 1, 30, 0}, {1793521800, 1793525400}},
      {"first second after the overlap", {2026, 11, 1, 2, 0, 0}, {1793527200}},
      {"no such date", {2026, 2, 30, 12, 0, 0}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(from_local(row.local), row.instants);
  }
}

TEST(ClockLocalZone, OffsetIsTheOneInForceAtTheInstant) {
  test_support::ScopedEnv env;
  if (auto why = test_support::switch_to_los_angeles(env)) GTEST_SKIP() << *why;
  EXPECT_EQ(platform::clock::to_local(1793521800).utc_offset_secs, -7 * 3600);  // 01:30 PDT
  EXPECT_EQ(platform::clock::to_local(1793525400).utc_offset_secs, -8 * 3600);  // 01:30 PST
}

TEST(Clock, LocalRoundTripInAnyZone) {
  auto local = platform::clock::to_local(1774798200);
  auto back = from_local({local.year, local.month, local.day, local.hour, local.minute, local.second});
  ASSERT_FALSE(back.empty());
  // Searched for, not compared with the whole list: in some zones this local time could be a
  // repeated one and give two instants.
  EXPECT_NE(std::find(back.begin(), back.end(), 1774798200), back.end());
}

TEST(Clock, CivilSeconds) {
  struct Row {
    const char* name;
    platform::clock::LocalDateTime t;
    // Empty means the fields name no time. A plain number could not say so, since 0 and -1 are
    // both real answers here.
    std::optional<std::int64_t> want;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"the epoch", {1970, 1, 1, 0, 0, 0}, 0},
           {"before it", {1969, 12, 31, 23, 59, 59}, -1},
           {"a leap day", {2024, 2, 29, 12, 0, 0}, 1709208000},
           {"a leap second is the next second", {2016, 12, 31, 23, 59, 60}, 1483228800},
           {"the last four-digit year", {9999, 12, 31, 23, 59, 59}, 253402300799},
           {"no leap day", {2023, 2, 29, 0, 0, 0}, std::nullopt},
           {"month 13", {2024, 13, 1, 0, 0, 0}, std::nullopt},
           {"hour 24", {2024, 1, 1, 24, 0, 0}, std::nullopt},
           {"negative minute", {2024, 1, 1, 0, -1, 0}, std::nullopt},
           {"second 61", {2024, 1, 1, 0, 0, 61}, std::nullopt},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::clock::civil_seconds(row.t), row.want);
  }
}

}  // namespace
