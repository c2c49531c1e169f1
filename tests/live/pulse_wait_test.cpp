/*
 * Checks the two outcomes of pulse_wait::run_for, which returns 0 for both: one spooled message
 * printed as an event line, or a PULSE_TRIGGER line when nothing has arrived.
 */
#include "live/pulse_wait.hpp"

#include <gtest/gtest.h>

#include "common/spool.hpp"
#include "live/lifecycle_fixture.hpp"

namespace {

using common::types::PerchState;
using common::types::PidValue;

class PulseWaitTest : public live_test::ProjectHomeTest {};

TEST_F(PulseWaitTest, PrintsOneWaitingMessageAsPollOnceDoes) {
  add_perch("scout", true, PidValue::Text("BUSY"), PerchState::Live);
  ASSERT_TRUE(common::spool::spool_message("scout", "ally", "first", home() / "yavery"));
  ASSERT_TRUE(common::spool::spool_message("scout", "ally", "second", home() / "yavery"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(live::pulse_wait::run_for("scout", 30), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<EVENT type=\"msg\" from=\"ally\">first</EVENT>\n");
  // The other one waits for the next call.
  auto rest = common::spool::peek_all("scout", home() / "yavery");
  ASSERT_TRUE(rest);
  // One row left shows that the call consumed the earlier message alone; draining the spool would
  // lose "second", which was never printed.
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].body, "second");
}

TEST_F(PulseWaitTest, NothingArrivingGivesAPulseTrigger) {
  add_perch("scout", true, PidValue::Text("BUSY"), PerchState::Live);
  testing::internal::CaptureStdout();
  // A limit of 0 reaches the trigger without a real wait.
  EXPECT_EQ(live::pulse_wait::run_for("scout", 0), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The text in between varies, so just the fixed ends are matched.
  EXPECT_TRUE(out.starts_with("PULSE_TRIGGER (")) << out;
  EXPECT_TRUE(out.ends_with("Z)\n")) << out;
}

}  // namespace
