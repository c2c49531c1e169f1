/*
 * Checks two small helpers: the mapping from the --all and --offline style of flags to a list mode
 * with what it shows, and the switch that turns tracing on through KDT_TRACE.
 */
#include <gtest/gtest.h>

#include "common/list_filter.hpp"
#include "common/trace.hpp"
#include "support/temp_home.hpp"

namespace {

using common::list_filter::ListMode;

TEST(ListMode, FlagsAndWhatEachShows) {
  struct Row {
    bool all, offline;
    ListMode mode;
    bool online_shown, offline_shown;
  };
  // Offline wins when both flags are set.
  const Row rows[] = {
      {false, false, ListMode::Online, true, false},
      {true, false, ListMode::All, true, true},
      {false, true, ListMode::Offline, false, true},
      {true, true, ListMode::Offline, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.all << row.offline);
    ListMode mode = common::list_filter::from_flags(row.all, row.offline);
    EXPECT_EQ(mode, row.mode);
    EXPECT_EQ(common::list_filter::shows_online(mode), row.online_shown);
    EXPECT_EQ(common::list_filter::shows_offline(mode), row.offline_shown);
  }
  // The numeric values are pinned, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(ListMode::Online), 0);
  EXPECT_EQ(static_cast<int>(ListMode::All), 1);
  EXPECT_EQ(static_cast<int>(ListMode::Offline), 2);
}

TEST(Trace, EnabledIsReadOnEveryCall) {
  test_support::ScopedEnv env;
  struct Row {
    const char* value;  // nullptr: unset
    bool on;
  };
  // Only an exact "0", an empty value or no variable turns tracing off; " 0" and "false" turn it
  // on. The rows run in one process, so a value cached at the first call would fail at the "0"
  // row.
  const Row rows[] = {{"1", true},  {"yes", true}, {"false", true}, {" 0", true},
                      {"0", false}, {"", false},   {nullptr, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value) env.set("KDT_TRACE", row.value);
    else env.unset("KDT_TRACE");
    EXPECT_EQ(common::trace::enabled(), row.on);
  }
}

}  // namespace
