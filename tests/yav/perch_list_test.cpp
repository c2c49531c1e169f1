/*
 * Checks the two text conversions behind the perch listing: reading a start stamp with a Pacific
 * label into an epoch, and laying out rows as a table.
 */
#include "yav/perch_list.hpp"

#include <gtest/gtest.h>

namespace {

using yav::perch_list::parse_started;
using yav::perch_list::render;
using yav::perch_list::Row;

TEST(PerchListTest, StartedStampsReadBackToTheirInstant) {
  // 2026-01-01 00:00:00 UTC is 1767225600.
  EXPECT_EQ(parse_started("2026-01-01 00:00:00 PST"), 1767225600 + 8 * 3600);
  // Daylight time is 7 hours behind UTC, so 12:30:05 PDT is 19:30:05 UTC; 1782864000 is that day's
  // midnight UTC.
  EXPECT_EQ(parse_started("2026-07-01 12:30:05 PDT"), 1782864000 + 12 * 3600 + 30 * 60 + 5 + 7 * 3600);
  EXPECT_TRUE(parse_started("2026-01-01 00:00:00 PT").has_value());
  struct Case {
    const char* name;
    const char* text;
  } bad[] = {{"empty", ""},
             {"no label", "2026-01-01 00:00:00"},
             {"other label", "2026-01-01 00:00:00 UTC"},
             {"month 13", "2026-13-01 00:00:00 PST"},
             {"Feb 30", "2026-02-30 00:00:00 PST"},
             {"hour 24", "2026-01-01 24:00:00 PST"},
             {"letters", "2026-01-0x 00:00:00 PST"},
             {"iso form", "2026-01-01T00:00:00 PST"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_started(c.text).has_value());
  }
}

TEST(PerchListTest, TableIsAlignedUnderItsHeader) {
  // Each column but the last is as wide as its longest cell plus two blanks: the 16-character id
  // puts STATE at offset 18. Without rows, a sentence replaces the header.
  std::vector<Row> rows{{"alpha", "listener", true, "5s ago"}, {"a-much-longer-id", "working", false, "?"}};
  EXPECT_EQ(render(rows),
            "ID                STATE     STATUS   STARTED\n"
            "alpha             listener  online   5s ago\n"
            "a-much-longer-id  working   offline  ?\n");
  EXPECT_EQ(render({}), "no perches\n");
}

}  // namespace
