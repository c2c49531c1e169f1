/*
 * Pins how an alarm's time spec becomes epoch seconds, and the exact error text when it is
 * refused. parse_relative gets what follows the leading plus and returns a span; parse_time_spec
 * takes the whole spec and returns an instant, adding the span to the current time or reading a
 * date. A date without an offset is read in the local zone, so that test first switches the zone
 * and is skipped where this fails.
 */
#include <gtest/gtest.h>

#include "common/agent_ids.hpp"
#include "common/time.hpp"
#include "support/zone.hpp"
#include "yav/new_alarm.hpp"

namespace {

using namespace yav::new_alarm;

// The sign belongs to each number, not to the whole: 1h-30m is 3600 - 1800 = 1800 seconds.
TEST(TimeSpec, RelativeForms) {
  struct Row {
    const char* rest;
    std::int64_t secs;
  };
  const Row rows[] = {{"30m", 1800}, {"1h30m", 5400}, {"2h", 7200}, {"0m", 0},
                      {"-5m", -300}, {"+5m", 300},    {"1h-30m", 1800}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rest);
    auto got = parse_relative(row.rest);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.secs);
  }
}

// Messages are compared whole, including how the spec is quoted: '+30' shows the plus, '1h30' does
// not.
TEST(TimeSpec, RelativeErrors) {
  struct Row {
    const char* rest;
    const char* error;
  };
  // Two kinds of overflow differ. 9223372036854775808 is one above the largest 64-bit integer, so
  // the number itself is invalid; 99999999999999999 hours can be read, but times 3600 it no longer
  // fits, so the spec is out of range.
  const Row rows[] = {
      {"xyz", "unrecognized time spec '+xyz': expected +Nm, +Nh, or +NhMm"},
      {"h", "invalid hours in 'h'"},
      {"m", "invalid minutes in 'm'"},
      {"xh30m", "invalid hours in 'xh30m'"},
      {"1h30mm", "invalid minutes in '1h30mm'"},
      {"1H", "unrecognized time spec '+1H': expected +Nm, +Nh, or +NhMm"},
      {"5m ", "unrecognized time spec '+5m ': expected +Nm, +Nh, or +NhMm"},
      {"1h30", "unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm"},
      {"30", "unrecognized time spec '+30': expected +Nm, +Nh, or +NhMm"},
      {"+-5m", "invalid minutes in '+-5m'"},
      {" 5m", "invalid minutes in ' 5m'"},
      {"9223372036854775808m", "invalid minutes in '9223372036854775808m'"},
      {"99999999999999999h", "time spec '+99999999999999999h' is out of range"},
      {"1h9223372036854775807m", "time spec '+1h9223372036854775807m' is out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rest);
    auto got = parse_relative(row.rest);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.error);
  }
}

// The parser reads the clock itself, so the result is bracketed by readings taken before and after
// it. An exact comparison would fail whenever a second ticks over between them.
TEST(TimeSpec, RelativeIsTakenFromNow) {
  std::int64_t before = common::time::now_secs();
  auto got = parse_time_spec("+1h30m");
  std::int64_t after = common::time::now_secs();
  ASSERT_TRUE(got);
  EXPECT_GE(*got, before + 5400);
  EXPECT_LE(*got, after + 5400);

  auto past = parse_time_spec("+-5m");
  ASSERT_TRUE(past);
  EXPECT_LE(*past, common::time::now_secs() - 300);
}

// Every accepted due time has a date the success line can print; beyond it the spec is refused.
TEST(TimeSpec, DueTimeBeyondRangeIsRefused) {
  // The first spec is 9223372036854775800 seconds, 7 below the 64-bit limit. 70000000 hours are
  // 252000000000 seconds, which added to now pass the year 9999, and subtracted fall far before
  // 1601. The last spec is in the year 9999 only locally: its offset moves it into 10000 in UTC.
  for (const char* spec : {"+153722867280912930m",  // fits as seconds, not once now is added
                           "+70000000h", "+-70000000h", "9999-12-31T23:59:59-23:59"}) {
    SCOPED_TRACE(spec);
    auto got = parse_time_spec(spec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string("time spec '") + spec + "' is out of range");
  }
  // Dates just inside both ends are accepted: two days before the year 10000 and two days after
  // the start of 1601.
  EXPECT_EQ(parse_time_spec("9999-12-30T00:00:00Z"), 253402128000);
  EXPECT_EQ(parse_time_spec("1601-01-03T00:00:00Z"), -11644300800);
}

// An offset is subtracted to reach UTC: +02:00 gives 7200 seconds less than the Z form, -05:30
// gives 19800 more. A fraction is cut off, not rounded, and -1 is a valid instant rather than a
// sign of failure.
TEST(TimeSpec, AbsoluteWithOffset) {
  struct Row {
    const char* spec;
    std::int64_t epoch;
  };
  const Row rows[] = {
      {"2026-03-29T15:30:00Z", 1774798200},      {"2026-03-29t15:30:00z", 1774798200},
      {"2026-03-29 15:30:00Z", 1774798200},      {"2026-03-29T15:30:00.999Z", 1774798200},
      {"2026-03-29T15:30:00+02:00", 1774791000}, {"2026-03-29T15:30:00-05:30", 1774818000},
      {"1969-12-31T23:59:59Z", -1},              {"2000-02-29T00:00:00+00:00", 951782400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.spec);
    auto got = parse_time_spec(row.spec);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.epoch);
  }
}

// The alarm's due time, the picker's history times and the transcript filter read one date-time
// the same way: one instant or none, whoever reads it.
TEST(TimeSpec, EveryRfc3339ReaderAgrees) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> epoch;
  };
  // The first and third rows are one leap second written in two zones, so the offset must not
  // change how second 60 is read. Second 61 is refused.
  const Row rows[] = {
      {"2026-12-31T23:59:60Z", 1798761600},  // a leap second reads as the next second's start
      {"2026-12-31T23:59:59Z", 1798761599},
      {"2027-01-01T00:59:60+01:00", 1798761600},
      {"2026-05-10T16:32:00.250+02:00", 1778423520},
      {"2026-05-10 14:32:00z", 1778423520},
      {"2026-05-10T14:32:61Z", std::nullopt},
      {"2026-05-10T24:00:00Z", std::nullopt},
      {"2026-05-10T14:32:00+24:00", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(common::time::parse_rfc3339(row.text), row.epoch);
    // This reader returns 0 where the others return nothing, so no row may use the epoch itself as
    // its instant.
    EXPECT_EQ(common::agent_ids::iso_to_epoch(row.text), row.epoch.value_or(0));
    auto alarm = parse_absolute(row.text);
    EXPECT_EQ(alarm ? std::optional<std::int64_t>(*alarm) : std::nullopt, row.epoch);
  }
}

// Without an offset the form is stricter: a blank in place of the T, a fraction and second 60 are
// refused here, though the same notations pass with a Z. 30m lacks the plus that marks a relative
// spec.
TEST(TimeSpec, UnrecognizedAbsolute) {
  const char* specs[] = {"bad",
                         "30m",
                         "",
                         "2026-02-30T00:00:00Z",
                         "2026-03-29T24:00:00Z",
                         "2026-03-29T15:30:00+2:00",
                         "2026-03-29T15:30:00+24:00",
                         "2026-03-29T15:30:00Z ",
                         " 2026-03-29T15:30:00",
                         "2026-03-29T15:30",
                         "2026-3-29T15:30:00",
                         "2026-03-29 15:30:00",
                         "2026-03-29T15:30:00.5",
                         "2026-03-29T15:30:60"};
  for (const char* spec : specs) {
    SCOPED_TRACE(spec);
    auto got = parse_time_spec(spec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string("unrecognized time spec '") + spec +
                               "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)");
  }
}

// Los Angeles is at UTC-7 on the March date, so 15:30 is 22:30 UTC, and at UTC-8 in January, so
// 04:00 is 12:00 UTC. A time already past is accepted too.
TEST(TimeSpecLocalZone, LocalTimes) {
  test_support::ScopedEnv env;
  if (auto why = test_support::switch_to_los_angeles(env)) GTEST_SKIP() << *why;
  auto summer = parse_time_spec("2026-03-29T15:30:00");
  ASSERT_TRUE(summer) << summer.error();
  EXPECT_EQ(*summer, 1774823400);
  auto winter = parse_time_spec("2026-01-15T04:00:00");
  ASSERT_TRUE(winter) << winter.error();
  EXPECT_EQ(*winter, 1768478400);
  auto past = parse_time_spec("2001-09-09T01:46:40");
  ASSERT_TRUE(past);
  EXPECT_LT(*past, common::time::now_secs());

  // On 8 March the clock jumps from 2:00 to 3:00, so 02:30 does not exist; on 1 November 01:30
  // comes twice. Both get the same error instead of a guess.
  for (const char* spec : {"2026-03-08T02:30:00", "2026-11-01T01:30:00"}) {
    SCOPED_TRACE(spec);
    auto got = parse_time_spec(spec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string("ambiguous local datetime '") + spec + "'");
  }
}

}  // namespace
