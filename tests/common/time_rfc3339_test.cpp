/*
 * Runs a table of timestamp texts through the RFC 3339 parser, which gives epoch seconds, or
 * nothing for a text it refuses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"

namespace {

TEST(ParseRfc3339, ReadsTheHostsTimestampsAndRefusesTheRest) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> epoch;
  };
  // The first five rows name one instant: 10:00:10 at +02:00 is 08:00:10 UTC. A fraction is cut,
  // not rounded, so .987 still ends in 10. 2023 has no 29 February.
  const std::vector<Row> rows = {
      {"2024-04-20T08:00:10Z", 1713600010},
      {"2024-04-20T08:00:10.987Z", 1713600010},
      {"2024-04-20T10:00:10+02:00", 1713600010},
      {"2024-04-20T01:00:10-07:00", 1713600010},
      {"2024-04-20t08:00:10z", 1713600010},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-20T08:00:10", std::nullopt},
      {"2024-04-20T24:00:00Z", std::nullopt},
      {"2024-04-20T08:00:10.Z", std::nullopt},
      {"2024-04-20T08:00:10+0200", std::nullopt},
      {"2024-04-20T08:00:10Z trailing", std::nullopt},
      {"1713600010", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(common::time::parse_rfc3339(row.text), row.epoch) << row.text;
}

}  // namespace
