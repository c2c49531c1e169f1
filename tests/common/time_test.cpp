/*
 * Checks how times are worded and where "now" comes from. Most tests pass fixed epochs or
 * LocalTime values straight to the formatters, so their results do not depend on the machine's
 * clock or zone. The zone test switches the process to Los Angeles first, and the last test swaps
 * the clock sources that the readers of "now" share, then puts the old ones back.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>

#include "common/spool.hpp"
#include "common/yavery.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "support/zone.hpp"

namespace {

using common::time::relative_time;
using platform::clock::LocalTime;

TEST(RelativeTime, Bounds) {
  struct Row {
    std::int64_t then, now;
    const char* text;
  };
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // Each unit takes over exactly at its size and the quotient is cut: 2591999 s is 4 whole weeks,
  // and 2592000 s is the first 30-day month. A year is 365 days, so 31535999 s still reads as 12
  // months. A future time gives 0s. From lo to hi the difference does not fit in 64 bits; it is
  // held at the largest value, and 9223372036854775807 / 31536000 gives 292471208677.
  const Row rows[] = {
      {1000, 1000, "0s ago"},      {2000, 1000, "0s ago"},     {0, 30, "30s ago"},
      {0, 59, "59s ago"},          {0, 60, "1m ago"},          {0, 300, "5m ago"},
      {0, 3599, "59m ago"},        {0, 3600, "1h ago"},        {0, 10800, "3h ago"},
      {0, 86399, "23h ago"},       {0, 86400, "1d ago"},       {0, 172800, "2d ago"},
      {0, 604799, "6d ago"},       {0, 604800, "1w ago"},      {0, 1209600, "2w ago"},
      {0, 2591999, "4w ago"},      {0, 2592000, "1mo ago"},    {0, 5184000, "2mo ago"},
      {0, 31535999, "12mo ago"},   {0, 31536000, "1y ago"},    {0, 63072000, "2y ago"},
      {lo, hi, "292471208677y ago"}, {hi, lo, "0s ago"},       {-60, 0, "1m ago"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.then << " -> " << row.now);
    EXPECT_EQ(relative_time(row.then, row.now), row.text);
  }
}

TEST(FormatTimestamp, LabelComesFromTheOffsetAlone) {
  struct Row {
    std::int32_t offset;
    const char* text;
  };
  // Only the exact offsets -28800 and -25200 get PST and PDT. The date is not consulted, so a
  // January time can read PDT, and one second off falls back to PT.
  const Row rows[] = {
      {-28800, "2026-01-01 00:00:00 PST"},
      {-25200, "2026-01-01 00:00:00 PDT"},
      {7200, "2026-01-01 00:00:00 PT"},
      {0, "2026-01-01 00:00:00 PT"},
      {-28799, "2026-01-01 00:00:00 PT"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offset);
    EXPECT_EQ(common::time::format_timestamp_at(LocalTime{2026, 1, 1, 0, 0, 0, row.offset}), row.text);
  }
  // A year below 1000 is padded to four digits, which keeps the stamp's width fixed.
  EXPECT_EQ(common::time::format_timestamp_at(LocalTime{987, 7, 4, 9, 5, 3, 0}), "0987-07-04 09:05:03 PT");
}

TEST(FormatTimestamp, NowHasTheStampShape) {
  // The test does not set the zone, so all three labels have to be accepted.
  EXPECT_TRUE(std::regex_match(common::time::format_timestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")));
}

// 2026-01-01T08:00:00Z and 2026-07-01T19:00:00Z.
constexpr std::int64_t kWinterUtc8 = 1767254400;
constexpr std::int64_t kSummerUtc19 = 1782932400;

TEST(FormatTimestamp, LocalZoneLosAngeles) {
  test_support::ScopedEnv env;
  // A returned text is the reason the zone could not be set, and the test is then skipped rather
  // than failed.
  if (auto why = test_support::switch_to_los_angeles(env)) GTEST_SKIP() << *why;
  LocalTime winter = platform::clock::to_local(kWinterUtc8);
  EXPECT_EQ(common::time::format_timestamp_at(winter), "2026-01-01 00:00:00 PST");
  LocalTime summer = platform::clock::to_local(kSummerUtc19);
  EXPECT_EQ(common::time::format_timestamp_at(summer), "2026-07-01 12:00:00 PDT");
  EXPECT_EQ(common::time::format_rfc3339_local(summer), "2026-07-01T12:00:00-07:00");
  std::string now = common::time::format_timestamp();
  EXPECT_TRUE(now.ends_with(" PST") || now.ends_with(" PDT")) << now;
}

TEST(FormatOther, Rfc3339OffsetAndUtcZ) {
  // 19800 s is 5 h 30 min, written +05:30; for -34200 s the sign is taken off first, giving
  // -09:30. A zero offset is written +00:00 here, while format_utc_z ends in Z.
  EXPECT_EQ(common::time::format_rfc3339_local(LocalTime{2026, 3, 9, 23, 59, 1, 19800}), "2026-03-09T23:59:01+05:30");
  EXPECT_EQ(common::time::format_rfc3339_local(LocalTime{2026, 3, 9, 1, 2, 3, -34200}), "2026-03-09T01:02:03-09:30");
  EXPECT_EQ(common::time::format_rfc3339_local(LocalTime{2026, 3, 9, 1, 2, 3, 0}), "2026-03-09T01:02:03+00:00");
  EXPECT_EQ(common::time::format_utc_z(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(common::time::format_utc_z(1713600000), "2024-04-20T08:00:00Z");
  // One second before the epoch has to borrow from the previous day rather than round toward zero.
  EXPECT_EQ(common::time::format_utc_z(-1), "1969-12-31T23:59:59Z");
}

// The one test hook moves every reader of "now" at once, and gives the system's clocks back.
TEST(Now, EveryReaderFollowsTheTestSources) {
  constexpr std::int64_t kAt = 1774798200;
  // Static, so the lambda below can read it without a capture.
  static const auto kMonotonic = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  auto before = common::time::set_sources({[] { return kAt; }, [] { return kMonotonic; }});
  EXPECT_EQ(common::time::now_secs(), kAt);
  EXPECT_EQ(common::time::now_monotonic(), kMonotonic);
  EXPECT_EQ(common::time::now_secs_checked(), kAt);
  EXPECT_EQ(common::time::format_timestamp(), common::time::format_timestamp_at(platform::clock::to_local(kAt)));
  // The sources are shared by the whole process, so leaving the fixed ones in place would freeze
  // the time for later tests.
  common::time::set_sources(before);
  // The machine's clock may be behind kAt, so the check only asks for a time later than ten years
  // before it.
  EXPECT_GT(common::time::now_secs(), kAt - 86400 * 365 * 10);
  EXPECT_NE(common::time::now_monotonic(), kMonotonic);
}

}  // namespace
