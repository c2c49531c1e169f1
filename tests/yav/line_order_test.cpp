#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "yav/line_order.hpp"

namespace {

using namespace yav::line_order;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(LineOrder, AFrameIsPrintedAtOnceOnlyWhenNothingIsBeforeIt) {
  struct Row {
    const char* name;
    bool monitor;
    bool hold;
    void (*state)(LineOrder&);
    bool spool_moved;
    Clock::time_point at;
    Frame expected;
  } rows[] = {
      {"nothing waits", false, false, [](LineOrder&) {}, false, t0, Frame::Print},
      {"the spool moved since its last look", false, false, [](LineOrder&) {}, true, t0, Frame::Spool},
      {"rows this poll stored wait", false, false, [](LineOrder& o) { o.rows_wait(); }, false, t0, Frame::Spool},
      {"a look found them gone", false, false, [](LineOrder& o) { o.rows_wait(); o.spool_empty(); }, false, t0, Frame::Print},
      {"a line is pending", false, false, [](LineOrder& o) { o.started(t0); }, false, t0 + 10s, Frame::Spool},
      {"the line is out", false, false, [](LineOrder& o) { o.started(t0); o.settled(); }, false, t0, Frame::Print},
      {"held for a wrapper", false, true, [](LineOrder&) {}, false, t0, Frame::Spool},
      {"asked to end", false, false, [](LineOrder& o) { o.stop(); }, false, t0, Frame::Spool},
      {"the monitor rests", true, false, [](LineOrder& o) { o.started(t0); o.settled(); }, false, t0 + 1999ms, Frame::Spool},
      {"the monitor's rest is over", true, false, [](LineOrder& o) { o.started(t0); o.settled(); }, false, t0 + 2s, Frame::Print},
      {"no rest off the monitor", false, false, [](LineOrder& o) { o.started(t0); o.settled(); }, false, t0 + 1ms, Frame::Print},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LineOrder order(row.monitor, row.hold);
    row.state(order);
    EXPECT_EQ(order.frame(row.at, row.spool_moved), row.expected);
  }
}

TEST(LineOrder, ALineStartsOneAtATimeAndUnderTheMonitorTwoSecondsApart) {
  LineOrder order(true, false);
  EXPECT_TRUE(order.may_start(t0));
  order.started(t0);
  EXPECT_FALSE(order.may_start(t0 + 5s)) << "pending";
  order.settled();
  EXPECT_FALSE(order.may_start(t0 + 1999ms));
  EXPECT_EQ(order.next_start(), t0 + kMonitorGap);
  EXPECT_TRUE(order.may_start(t0 + 2s));
  order.stop();
  EXPECT_FALSE(order.may_start(t0 + 60s)) << "asked to end";
}

TEST(LineOrder, OnlyTheMonitorAnnouncesALineTooWideForIt) {
  const std::string narrow(480, 'a');
  const std::string wide(481, 'a');
  std::string euros;  // 1440 bytes, 480 units
  for (int i = 0; i < 480; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(LineOrder(true, false).form(narrow), Form::Whole);
  EXPECT_EQ(LineOrder(true, false).form(wide), Form::Announced);
  EXPECT_EQ(LineOrder(true, false).form(euros), Form::Whole);
  EXPECT_EQ(LineOrder(true, false).form(euros + "\""), Form::Announced);
  EXPECT_EQ(LineOrder(false, false).form(wide + wide), Form::Whole);
}

}  // namespace
