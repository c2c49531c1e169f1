/*
 * Covers the conversion between steady clock instants and epoch seconds, the removal of stale
 * signoffs from the spool and the hand-off of a running wrapper to another program. The last two
 * work on real spool, record and log files under a temporary home; only the start of the successor
 * is replaced, by a callback that refuses it. The refusal makes the hand-off return, so the test
 * can inspect the record it wrote for the successor. Time comparisons allow for rounding and for
 * delays, because several clock reads lie between the two sides.
 */
#include "common/time.hpp"
#include "live/wrapper/lifecycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/wrapper_state.hpp"
#include "common/yavery.hpp"
#include "live/start.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::state::WrapperState;
using std::chrono::steady_clock;

constexpr char kUuid[] = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";

std::int64_t now_epoch() { return common::time::now_secs(); }

// |a - b| in whole seconds.
long long apart(steady_clock::time_point a, steady_clock::time_point b) {
  // The smaller instant is subtracted from the larger, so the result is not negative; the cast
  // cuts fractions off, so 1.9 s counts as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(a > b ? a - b : b - a).count();
}

// Whole seconds of rounding, and whatever time has passed since `since` (a loaded machine can
// stall a test between two clock reads).
long long slack(steady_clock::time_point since) { return 2 + apart(steady_clock::now(), since); }

TEST(EpochInstant, RoundTripsAndNeverPostponesIntoTheFuture) {
  using live::wrapper::state::epoch_to_instant;
  using live::wrapper::state::instant_to_epoch;
  const auto now = steady_clock::now();
  EXPECT_LE(apart(epoch_to_instant(instant_to_epoch(now)), now), slack(now));
  EXPECT_LE(std::llabs(instant_to_epoch(now - std::chrono::seconds(500)) - (now_epoch() - 500)), slack(now));
  EXPECT_LE(apart(epoch_to_instant(now_epoch() - 100), now - std::chrono::seconds(100)), slack(now));
  // The first value lies in the future, and the two limits invite overflow when converted to clock
  // ticks. All three must come out as about the present, the minimum included, so an age computed
  // from such a value is close to zero.
  for (std::int64_t odd : {std::int64_t{9999999999}, std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(odd);
    // Read anew for each value, so the allowance covers only the time this round took.
    const auto before = steady_clock::now();
    EXPECT_LE(apart(epoch_to_instant(odd), steady_clock::now()), slack(before));
  }
}

class LifecycleTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Removed so that a value inherited from the shell that runs the tests cannot influence them.
    env_.unset("KDT_WRAPPER_HANDOFF");
  }
  // A log that does not exist reads as empty text, which lets a test check that nothing was
  // logged.
  std::string log_text() const { return test_support::read_file(home() / "logs" / "psyche-wrapper-t.log").value_or(""); }
  void spool(const std::string& body) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(common::spool::spool_message("t-psyche", "t", body, common::yavery::yavery_dir()));
  }
  std::vector<std::string> undelivered() {
    std::vector<std::string> out;
    auto rows = common::spool::peek_all("t-psyche", common::yavery::yavery_dir());
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out.push_back(r.body);
    return out;
  }
};

TEST_F(LifecycleTest, DrainDiscardsOnlySignoffEnvelopes) {
  auto s = WrapperState::create("t", 1200, 1, "n");
  live::wrapper::lifecycle::drain_stale_init_signoffs(s);
  EXPECT_EQ(log_text().find("discarded"), std::string::npos) << "nothing to discard, nothing logged";

  // Rows 1, 3 and 5, counted from 0, must go, which makes the 3 in the log line. The type
  // attribute decides, whatever its case: row 4 names init_signoff only in its body and stays. The
  // remaining rows keep their order.
  const std::vector<std::string> bodies = {
      "<EVENT type=\"echo_commune\">brief one</EVENT>",
      "<EVENT type=\"init_signoff\" timestamp=\"a\">FINAL COMMUNE: x</EVENT>",
      "<EVENT type=\"msg\" from=\"alice\">hi</EVENT>",
      "<EVENT type=\"init_signoff\" timestamp=\"b\">Signoff initiated by Self</EVENT>",
      "<EVENT type=\"echo_commune\">brief two, about init_signoff</EVENT>",
      "<EVENT type=\"INIT_SIGNOFF\" timestamp=\"c\">old</EVENT>",
  };
  for (const auto& b : bodies) spool(b);
  live::wrapper::lifecycle::drain_stale_init_signoffs(s);
  EXPECT_EQ(undelivered(), (std::vector<std::string>{bodies[0], bodies[2], bodies[4]}));
  EXPECT_NE(log_text().find("] discarded 3 stale INIT_SIGNOFF(s) from spool for t-psyche\n"), std::string::npos)
      << log_text();
}

TEST_F(LifecycleTest, FailedSuccessorLeavesTheRecordAndReturns) {
  auto s = WrapperState::create("t", 1200, 5, "t-psyche-5-08-00");
  s.session_uuid = kUuid;
  // Taken before the launch time is set, so the allowance used further down covers everything the
  // test does in between.
  const auto began = steady_clock::now();
  s.last_fresh_launch = began - std::chrono::seconds(3600);
  // Fits an unsigned 32-bit number but not a signed one, so a pid squeezed through a signed type
  // would not compare equal below.
  ASSERT_TRUE(live::start::write_wrapper_pid("t", 4000000000u));
  // The record is written into this directory; the second half of the test removes it to make that
  // write fail.
  fs::create_directories(home() / "yavery" / "t-psyche");

  fs::path started_exe;
  std::vector<std::string> started_args;
  live::wrapper::lifecycle::perform_wrapper_handoff(s, home() / "newer" / "yav",
                                                    [&](const fs::path& exe, const std::vector<std::string>& args)
                                                        -> std::expected<std::uint32_t, std::string> {
                                                      started_exe = exe;
                                                      started_args = args;
                                                      return std::unexpected("no such file");
                                                    });
  EXPECT_EQ(started_exe, home() / "newer" / "yav");
  // The name, the interval 1200, the generation 5 and the session name are the values given to
  // create, now as text in the same order.
  EXPECT_EQ(started_args, (std::vector<std::string>{"_psyche-wrapper", "t", "1200", "5", "t-psyche-5-08-00"}));
  auto text = test_support::read_file(home() / "yavery" / "t-psyche" / "wrapper-state.json");
  ASSERT_TRUE(text);
  auto record = common::wrapper_state::parse(*text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->session_uuid, kUuid);
  EXPECT_EQ(record->gen, 5u);
  // A steady clock instant has no fixed relation to the calendar, so the record holds epoch
  // seconds: the launch one hour back must read as now - 3600.
  EXPECT_LE(std::llabs(record->last_fresh_launch_epoch - (now_epoch() - 3600)), slack(began));
  EXPECT_EQ(live::start::read_wrapper_pid("t"), 4000000000u) << "the pid file still names the running wrapper";
  EXPECT_NE(log_text().find("HANDOFF wrapper: spawn_detached returned err\n"), std::string::npos);

  // Without a perch to hold the record the failure is logged and the start still tried.
  fs::remove_all(home() / "yavery" / "t-psyche");
  // Cleared so that a filled list can only come from the second attempt.
  started_args.clear();
  live::wrapper::lifecycle::perform_wrapper_handoff(
      s, home() / "newer" / "yav", [&](const fs::path&, const std::vector<std::string>& args) -> std::expected<std::uint32_t, std::string> {
        started_args = args;
        return std::unexpected("no");
      });
  EXPECT_FALSE(started_args.empty());
  EXPECT_NE(log_text().find("HANDOFF wrapper: state write failed: "), std::string::npos);
}

}  // namespace
