/*
 * Drives LineOrder, which decides when a poll may print and what becomes of each line's row, with
 * time points passed in, so no test sleeps. A line begins with started and gets out with out or
 * fails with not_out; due, stop and ending can be asked meanwhile. Each answers with a Step that
 * the caller must carry out and report through finished, or parked for a frame; some failed steps
 * come back from retries. The constructor's flags, monitor and then hold, change these answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "yav/line_order.hpp"

namespace {

using namespace yav::line_order;
using namespace std::chrono_literals;

// A fixed moment well away from the clock's zero, so a default time point does not pass for a
// recent one.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

// Print is right only when nothing should go first; otherwise the frame goes to the spool and
// takes its turn there. Under the monitor a line that got out also blocks for two seconds: 1999 ms
// later is too early, 2 s is enough. Off the monitor 1 ms will do.
TEST(LineOrder, AFrameIsPrintedAtOnceOnlyWhenNothingIsBeforeIt) {
  struct Row {
    const char* name;
    bool monitor;
    bool hold;
    // Brings a new order into the state of the case. The lambdas capture nothing, so they convert
    // to plain function pointers; t0 is usable in them because it is a global.
    void (*state)(LineOrder&);
    bool spool_moved;
    Clock::time_point at;
    Frame expected;
  } rows[] = {
      {"nothing waits", false, false, [](LineOrder&) {}, false, t0, Frame::Print},
      {"the spool moved since its last look", false, false, [](LineOrder&) {}, true, t0, Frame::Spool},
      {"rows this poll stored wait", false, false, [](LineOrder& o) { o.rows_wait(); }, false, t0, Frame::Spool},
      {"a look found them gone", false, false, [](LineOrder& o) { o.rows_wait(); o.spool_empty(); }, false, t0, Frame::Print},
      {"a line is pending", false, false, [](LineOrder& o) { o.started(t0, {}); }, false, t0 + 10s, Frame::Spool},
      {"the line is out", false, false, [](LineOrder& o) { o.started(t0, {}); (void)o.out(t0); }, false, t0, Frame::Print},
      {"held for a wrapper", false, true, [](LineOrder&) {}, false, t0, Frame::Spool},
      {"asked to end", false, false, [](LineOrder& o) { o.stop(); }, false, t0, Frame::Spool},
      {"the monitor rests", true, false, [](LineOrder& o) { o.started(t0, {}); (void)o.out(t0); }, false, t0 + 1999ms, Frame::Spool},
      {"the monitor's rest is over", true, false, [](LineOrder& o) { o.started(t0, {}); (void)o.out(t0); }, false, t0 + 2s, Frame::Print},
      {"no rest off the monitor", false, false, [](LineOrder& o) { o.started(t0, {}); (void)o.out(t0); }, false, t0 + 1ms, Frame::Print},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LineOrder order(row.monitor, row.hold);
    row.state(order);
    EXPECT_EQ(order.frame(row.at, row.spool_moved), row.expected);
  }
}

// One order lives through the whole test, so each block depends on the times set by the ones
// before it.
TEST(LineOrder, ALineStartsOneAtATimeAndUnderTheMonitorTwoSecondsApart) {
  LineOrder order(true, false);
  EXPECT_TRUE(order.may_start(t0));
  order.started(t0, {});
  // Five seconds exceed the gap, but the line has not got out yet, and a pending line blocks
  // however old it is.
  EXPECT_FALSE(order.may_start(t0 + 5s)) << "pending";
  (void)order.out(t0);
  EXPECT_FALSE(order.may_start(t0 + 1999ms));
  EXPECT_EQ(order.next_wake(true), t0 + kMonitorGap) << "rows wait: the poll looks when the rest ends";
  EXPECT_EQ(order.next_wake(false), std::nullopt) << "nothing waits: no need to wake";
  EXPECT_TRUE(order.may_start(t0 + 2s));
  // A write that took a while: the monitor sees the line when it gets out.
  order.started(t0 + 2s, {});
  (void)order.out(t0 + 3500ms);
  // Started at 2 s and out at 3.5 s, the line blocks until 5.5 s. Counted from its start, the gap
  // would have ended at 4 s.
  EXPECT_FALSE(order.may_start(t0 + 5499ms)) << "the gap counts from the line's getting out";
  EXPECT_EQ(order.next_wake(true), t0 + 3500ms + kMonitorGap);
  EXPECT_TRUE(order.may_start(t0 + 5500ms));
  // Stuck, given up on, and out at last.
  order.started(t0 + 6s, {4, false});
  // Giving up hands the row to the hooks but does not recall the write: the line can still get
  // out, here at 20 s, and then the gap runs until 22 s.
  EXPECT_EQ(order.due(t0 + 6s + kStuckLine).what, Do::ToHooks);
  (void)order.out(t0 + 20s);
  EXPECT_FALSE(order.may_start(t0 + 21s)) << "a line out late after being given up on";
  EXPECT_TRUE(order.may_start(t0 + 22s));
  order.stop();
  EXPECT_FALSE(order.may_start(t0 + 60s)) << "asked to end";
}

// The limit is 480 units, not bytes: 480 euro signs fit although each takes three bytes in UTF-8,
// and one quote more makes 481 and is too wide. Off the monitor even 962 letters stay whole.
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

// What becomes of a line's message, step by step: the row is claimed by the poll throughout.
TEST(LineOrder, AMonitoredLineCountsAsShownOnlyOnceItHasBeenOutForItsWindow) {
  using Verb = Step (*)(LineOrder&);
  struct Row {
    const char* name;
    bool monitor;
    // The row's number, then whether the line is only an announcement. Row 0 is used for a frame
    // that has no row in the spool.
    Line line;
    std::vector<std::pair<Verb, Do>> steps;  // each verb, and what it must say
    bool pending_after;
  };
  const Verb out = [](LineOrder& o) { return o.out(t0 + 10ms); };
  // The window counts from the moment the line got out, 10 ms after its start, so this is the last
  // millisecond at which the row must not be flagged yet.
  const Verb just_before = [](LineOrder& o) { return o.due(t0 + 10ms + kShownAfter - 1ms); };
  const Verb window_over = [](LineOrder& o) { return o.due(t0 + 10ms + kShownAfter); };
  // Asked of a line that is not out yet. The case holds only while this moment comes before
  // kStuckLine, which is also measured from the start.
  const Verb slow = [](LineOrder& o) { return o.due(t0 + kShownAfter + kLineGrace); };
  const Verb stuck = [](LineOrder& o) { return o.due(t0 + kStuckLine); };
  const Verb stop = [](LineOrder& o) { return o.stop(); };
  const Verb ending = [](LineOrder& o) { return o.ending(); };
  const Verb not_out = [](LineOrder& o) { return o.not_out(); };
  // Reports that the frame now has row 9 in the spool, then asks again: the order must not want it
  // parked a second time.
  const Verb park = [](LineOrder& o) { o.parked(9); return o.due(t0 + kLineGrace + 1s); };
  // Within the window stop and ending differ: a stop sends the row to the hooks, since the line
  // may not have been seen, while ending flags it as shown. Before the line is out, both give the
  // row back. A stuck line stays pending after its row went to the hooks, until it gets out. Off
  // the monitor there is no window, so getting out flags the row at once.
  const Row rows[] = {
      {"out, then the window passes", true, {5, false}, {{out, Do::None}, {just_before, Do::None}, {window_over, Do::Flag}}, false},
      {"a stop within the window", true, {5, false}, {{out, Do::None}, {just_before, Do::None}, {stop, Do::ToHooks}}, false},
      {"a stop after the window", true, {5, false}, {{out, Do::None}, {window_over, Do::Flag}, {stop, Do::None}}, false},
      {"a stop before it is out", true, {5, false}, {{stop, Do::GiveBack}, {out, Do::None}}, false},
      {"an announcement", true, {5, true}, {{out, Do::ToHooks}, {stop, Do::None}}, false},
      {"a slow write is not a stuck one", true, {5, false}, {{slow, Do::None}}, true},
      {"stuck: the row goes to the hooks", true, {5, false}, {{stuck, Do::ToHooks}, {stuck, Do::None}}, true},
      {"out at last after that", true, {5, false}, {{stuck, Do::ToHooks}, {out, Do::None}}, false},
      {"ending with it held", true, {5, false}, {{out, Do::None}, {ending, Do::Flag}}, false},
      {"ending before it is out", true, {5, false}, {{ending, Do::GiveBack}}, false},
      {"the output failed", true, {5, false}, {{not_out, Do::GiveBack}}, false},
      {"off the monitor a line out is shown", false, {5, false}, {{out, Do::Flag}}, false},
      {"off the monitor a stuck frame is parked once", false, {0, false}, {{stuck, Do::Park}, {park, Do::None}, {out, Do::Flag}}, false},
      {"off the monitor a stuck row stays claimed", false, {5, false}, {{stuck, Do::None}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LineOrder order(row.monitor, false);
    order.started(t0, row.line);
    std::int64_t expected_row = row.line.row;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step step = row.steps[i].first(order);
      EXPECT_EQ(step.what, row.steps[i].second);
      // The frame began with row 0, so the Flag that follows must name the row it was parked
      // under.
      if (row.steps[i].first == park) expected_row = 9;
      // A step that asks for nothing concerns no line, so its row is not compared.
      if (step.what != Do::None) {
        EXPECT_EQ(step.line.row, expected_row);
      }
    }
    EXPECT_EQ(order.pending(), row.pending_after);
  }
}

// The poll tells the order how each step went; what the spool could not take (another writer
// held it) the order hands out again, and no line starts meanwhile, since the spool would offer
// that row again.
TEST(LineOrder, AStepThatFailedIsTheOrdersToTryAgain) {
  using Verb = Step (*)(LineOrder&);
  struct Do_ {
    Verb verb;
    Do expected;
    bool done;  // what the poll reports of the step
  };
  struct Row {
    const char* name;
    bool monitor;
    Line line;
    std::vector<Do_> steps;
    bool pending_after;
    bool retrying_after;
  };
  const Verb out = [](LineOrder& o) { return o.out(t0 + 10ms); };
  const Verb window_over = [](LineOrder& o) { return o.due(t0 + 10ms + kShownAfter); };
  const Verb stuck = [](LineOrder& o) { return o.due(t0 + kStuckLine); };
  const Verb later = [](LineOrder& o) { return o.due(t0 + kStuckLine + 1s); };
  const Verb stop = [](LineOrder& o) { return o.stop(); };
  // Exactly one step must be waiting. The empty case returns a default Step, so a missing retry
  // shows as a failed expectation and not as a read from an empty list.
  const Verb retry = [](LineOrder& o) {
    auto steps = o.retries();
    EXPECT_EQ(steps.size(), 1u);
    return steps.empty() ? Step{} : steps.front();
  };
  // The default Step says None, which is what the tables expect of this verb.
  const Verb nothing_to_retry = [](LineOrder& o) {
    EXPECT_TRUE(o.retries().empty());
    return Step{};
  };
  // No row came of the parking. The order must not ask again, and when the frame gets out later
  // there is nothing to flag, so out answers None where a parked frame gets Flag.
  const Verb park_failed = [](LineOrder& o) {
    o.parked(std::nullopt);
    return o.due(t0 + kLineGrace + 1s);
  };
  // In the first case the flag fails twice, is handed out again each time, and is gone once
  // reported done. In the stuck case a later due stays silent about the failed hand-over: retries
  // is the one way it comes back. A failed give-back and a failed flag for row 0 are not kept.
  // After a stop the line itself stays pending, because its write has not ended.
  const Row rows[] = {
      {"a flag, tried again until done", true, {5, false},
       {{out, Do::None, true}, {window_over, Do::Flag, false}, {retry, Do::Flag, false}, {retry, Do::Flag, true},
        {nothing_to_retry, Do::None, true}}, false, false},
      {"a flag not done yet", true, {5, false}, {{out, Do::None, true}, {window_over, Do::Flag, false}}, false, true},
      {"a stuck line's hand-over, tried again while it stays stuck", true, {5, false},
       {{stuck, Do::ToHooks, false}, {later, Do::None, true}, {retry, Do::ToHooks, false}, {retry, Do::ToHooks, true},
        {nothing_to_retry, Do::None, true}}, true, false},
      {"an announcement's hand-over", true, {5, true}, {{out, Do::ToHooks, false}, {retry, Do::ToHooks, true}}, false, false},
      {"a hand-over at a stop", true, {5, false},
       {{out, Do::None, true}, {stop, Do::ToHooks, false}, {retry, Do::ToHooks, true}}, false, false},
      {"a row given back is not tried again: its claim ends with the poll", true, {5, false},
       {{stop, Do::GiveBack, false}, {nothing_to_retry, Do::None, true}}, true, false},
      {"off the monitor, a frame's acknowledgement has no row to flag", false, {0, false},
       {{out, Do::Flag, false}, {nothing_to_retry, Do::None, true}}, false, false},
      {"off the monitor, a frame that could not be parked is its sender's", false, {0, false},
       {{stuck, Do::Park, false}, {park_failed, Do::None, true}, {out, Do::None, true}}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LineOrder order(row.monitor, false);
    order.started(t0, row.line);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step step = row.steps[i].verb(order);
      EXPECT_EQ(step.what, row.steps[i].expected);
      if (step.what != Do::None) {
        EXPECT_EQ(step.line.row, row.line.row);
        // Only steps that ask for something are reported back; this report decides whether retries
        // offers the step again.
        order.finished(step, row.steps[i].done);
      }
    }
    EXPECT_EQ(order.pending(), row.pending_after);
    EXPECT_EQ(order.retrying(), row.retrying_after);
    // A pending line or a stop would block a start by itself and hide the effect of a retry. With
    // both ruled out, and the gap long over after an hour, an open retry is the only thing left
    // that can block.
    if (!row.pending_after && !order.stopping()) {
      EXPECT_EQ(order.may_start(t0 + 1h), !row.retrying_after);
    }
  }
}

// A wrapper's inner poll keeps its line's row undelivered for the wrapper, whatever the output.
TEST(LineOrder, AHeldLineIsKeptForTheWrapper) {
  LineOrder order(false, true);
  order.started(t0, {7, false});
  // An hour without getting out is not treated as stuck here: under a hold the row is not passed
  // on by time alone.
  EXPECT_EQ(order.due(t0 + 1h).what, Do::None);
  const Step step = order.out(t0 + 1h);
  EXPECT_EQ(step.what, Do::Keep);
  EXPECT_EQ(step.line.row, 7);
  // A second order, because the first line is already finished. A failed output gives the row back
  // just as it does without a hold.
  LineOrder failed(false, true);
  failed.started(t0, {7, false});
  EXPECT_EQ(failed.not_out().what, Do::GiveBack);
}

TEST(LineOrder, NothingStartsOnceAskedToEndAndAHeldLineWakesThePollAtItsWindowsEnd) {
  LineOrder order(true, false);
  order.started(t0, {3, false});
  (void)order.out(t0);
  // No rows wait, yet the poll must wake: the line is out, and its row has to be flagged when the
  // window ends.
  EXPECT_EQ(order.next_wake(false), t0 + kShownAfter);
  EXPECT_EQ(order.frame(t0 + 1ms, false), Frame::Spool) << "held: one line at a time";
  EXPECT_EQ(order.due(t0 + kShownAfter).what, Do::Flag);
  // The flag has settled the line, so the stop finds no row to hand over.
  EXPECT_EQ(order.stop().what, Do::None);
  EXPECT_FALSE(order.may_start(t0 + 1h));
  EXPECT_EQ(order.frame(t0 + 1h, false), Frame::Spool);
  // Rows wait, but nothing may start after a stop, so waking for them would be useless.
  EXPECT_EQ(order.next_wake(true), std::nullopt);
}

}  // namespace
