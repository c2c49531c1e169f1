/*
 * Checks the state a Psyche wrapper keeps between polls, using real files in a temporary home.
 * Creation either starts fresh from its arguments or takes over session, generation and launch
 * time from a predecessor's record, which it removes in both cases. The state then picks each
 * poll's period, turns the pulse file into a context block and appends to a log, until cleanup
 * withdraws the files that mark the wrapper as running.
 */
#include "common/time.hpp"
#include "live/wrapper/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "common/wrapper_state.hpp"
#include "common/yavery.hpp"
#include "live/start.hpp"
#include "live/wrapper/log.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::state::WrapperState;
using test_support::read_file;
using test_support::write_file;

// Has the shape of a UUID, which a record needs to be taken over; "abc-123" in a table below is
// turned down for lacking it.
constexpr char kUuid[] = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";

class WrapperStateTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // A value inherited from the shell running the tests could make creation look for a hand-off,
    // so each test starts without one.
    env_.unset("KDT_WRAPPER_HANDOFF");
  }
  fs::path psyche_perch() const { return home() / "yavery" / "t-psyche"; }
  fs::path pulse_file() const { return home() / "pulses" / "t.json"; }
  // A log not yet written reads as empty text.
  std::string log_text() const { return read_file(home() / "logs" / "psyche-wrapper-t.log").value_or(""); }
  static std::int64_t now() { return common::time::now_secs(); }
};

// The pulse file is read anew on each call: one state serves all rows while the file changes
// beneath it. A missing, malformed or non-array file gives no block, just like one with no future
// alarm.
TEST_F(WrapperStateTest, PassiveContextListsOnlyFutureAlarms) {
  auto state = WrapperState::create("t", 1200, 1, "t-psyche-1-00-00");
  EXPECT_EQ(state.compose_passive_context(), "") << "no pulse file";

  // The future times lie an hour or more ahead, so a slow test run cannot turn them into past
  // ones.
  const std::int64_t past = now() - 10, soon = now() + 3600, later = now() + 7200;
  struct Row {
    const char* name;
    std::string file;
    std::string lines;  // empty: no block
  };
  // Alarms keep their order in the file, even when the later one comes first. In the last row a
  // bare number, a text epoch, a fractional epoch and a numeric message are each dropped without
  // losing the valid entry after them, whose line break stays escaped so that it fills one line.
  const std::vector<Row> rows = {
      {"only past", "[{\"epoch\":" + std::to_string(past) + ",\"message\":\"old\"}]", ""},
      {"empty array", "[]", ""},
      {"not an array", "{\"epoch\":" + std::to_string(soon) + ",\"message\":\"x\"}", ""},
      {"not json", "[{", ""},
      {"past and future",
       "[{\"epoch\":" + std::to_string(past) + ",\"message\":\"old\"},{\"epoch\":" + std::to_string(soon) +
           ",\"message\":\"standup\"}]",
       "  epoch " + std::to_string(soon) + ": \"standup\"\n"},
      {"two future, in file order",
       "[{\"epoch\":" + std::to_string(later) + ",\"message\":\"a\"},{\"epoch\":" + std::to_string(soon) +
           ",\"message\":\"b\"}]",
       "  epoch " + std::to_string(later) + ": \"a\"\n  epoch " + std::to_string(soon) + ": \"b\"\n"},
      {"odd shapes skipped",
       "[1,{\"epoch\":\"" + std::to_string(soon) + "\",\"message\":\"s\"},{\"epoch\":" + std::to_string(soon) +
           ".5,\"message\":\"f\"},{\"epoch\":" + std::to_string(soon) + ",\"message\":7},{\"epoch\":" +
           std::to_string(soon) + ",\"message\":\"line\\nbreak\"}]",
       "  epoch " + std::to_string(soon) + ": \"line\\nbreak\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(pulse_file(), row.file);
    // With no alarm to list the result is wholly empty, without header or file path.
    const std::string want =
        row.lines.empty() ? ""
                          : "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + row.lines +
                                "File path: " + common::utf8::from_path(pulse_file()) + "\n[/PASSIVE_CONTEXT]\n";
    EXPECT_EQ(state.compose_passive_context(), want);
  }
}

// Choosing a period uses up the override: 120 is returned once and the field cleared, then the
// regular 1200 applies again and stays.
TEST_F(WrapperStateTest, OverrideServesExactlyOnePoll) {
  auto state = WrapperState::create("t", 1200, 1, "n");
  state.next_pulse_override = 120;
  EXPECT_EQ(state.select_pulse_period(), 120u);
  EXPECT_FALSE(state.next_pulse_override);
  EXPECT_EQ(state.select_pulse_period(), 1200u);
  EXPECT_EQ(state.select_pulse_period(), 1200u);
}

// A takeover needs the variable set to exactly "1" and a record with a well-formed session id. If
// either is lacking, creation falls back to its own arguments.
TEST_F(WrapperStateTest, ConstructionTakesTheRecordOnlyAfterAHandOff) {
  struct Row {
    const char* name;
    std::optional<std::string> handoff_env;
    std::optional<std::string> record;
    bool hydrated;
  };
  const std::int64_t launched = now() - 100;
  const std::string good = common::wrapper_state::serialize({kUuid, 42, launched});
  const std::vector<Row> rows = {
      {"hand-off with a record", "1", good, true},
      {"cold start with a stale record", std::nullopt, good, false},
      {"variable not 1", "0", good, false},
      {"record without a session id shape", "1", common::wrapper_state::serialize({"abc-123", 42, launched}), false},
      {"hand-off without a record", "1", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one row only, so the "1" of the first row does not reach the cold start after it.
    test_support::ScopedEnv env;
    if (row.handoff_env) env.set("KDT_WRAPPER_HANDOFF", *row.handoff_env);
    const fs::path record = psyche_perch() / "wrapper-state.json";
    if (row.record) write_file(record, *row.record);

    // Taken just before creation, so a fresh launch time cannot be earlier than this.
    const auto before = std::chrono::steady_clock::now();
    auto state = WrapperState::create("t", 600, 7, "t-psyche-7-10-00");
    EXPECT_FALSE(fs::exists(record)) << "a record is used at most once, and never by a cold start";
    EXPECT_EQ(state.hydrated_from_handoff, row.hydrated);
    EXPECT_EQ(state.self_id, "t");
    EXPECT_EQ(state.psyche_id, "t-psyche");
    EXPECT_EQ(state.period, 600u);
    EXPECT_EQ(state.session_name, "t-psyche-7-10-00");
    EXPECT_EQ(state.cli_binary, "claude");
    if (row.hydrated) {
      EXPECT_EQ(state.session_uuid, kUuid);
      EXPECT_EQ(state.gen, 42u);
      // The record holds wall-clock seconds while the state keeps a steady-clock time. A launch
      // 100 seconds ago should therefore come out near 100, and the bounds of 97 and 103 allow for
      // rounding and a slow run.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(before - state.last_fresh_launch).count();
      EXPECT_GE(age, 97);
      EXPECT_LE(age, 103);
    } else {
      EXPECT_EQ(state.session_uuid, "");
      // The generation is the 7 passed in, not the 42 of the record that was turned down.
      EXPECT_EQ(state.gen, 7u);
      EXPECT_GE(state.last_fresh_launch, before);
    }
  }
}

// Hour, minute and second are padded to two digits, and each call appends one line.
TEST_F(WrapperStateTest, LogLinesCarryTheLocalTime) {
  platform::clock::LocalTime at;
  at.hour = 9;
  at.minute = 5;
  at.second = 7;
  EXPECT_EQ(live::wrapper::log::format_line(at, "poll returned 12 bytes"), "[09:05:07] poll returned 12 bytes\n");

  auto state = WrapperState::create("t", 1200, 1, "n");
  EXPECT_EQ(state.log_path, home() / "logs" / "psyche-wrapper-t.log");
  state.log("first");
  state.log("second");
  const std::string text = log_text();
  // The stamp's digits vary but its width does not. The first line has 17 characters and the
  // second, one letter longer, has 18, so the text after each stamp begins at 10 and at 17 + 10 =
  // 27.
  ASSERT_EQ(text.size(), 2 * std::string("[00:00:00] first\n").size() + 1) << text;
  EXPECT_EQ(text.substr(10, 7), " first\n");
  EXPECT_EQ(text.substr(27), " second\n");
}

// Cleanup removes the ready marker and the hand-off record but leaves info.json in place. The pid
// file goes only if it still names this process.
TEST_F(WrapperStateTest, CleanupTakesThePsychePerchOfflineAndKeepsASuccessorsPidFile) {
  write_file(psyche_perch() / "info.json", "{}");
  write_file(psyche_perch() / "ready", "");
  write_file(psyche_perch() / "wrapper-state.json", "{}");
  ASSERT_TRUE(live::start::write_wrapper_pid("t", platform::process::current_pid()));
  auto state = WrapperState::create("t", 1200, 1, "n");
  // Creation has just removed the first copy, so the record is written again to show that cleanup
  // removes it too.
  write_file(psyche_perch() / "wrapper-state.json", "{}");
  state.cleanup();
  EXPECT_FALSE(fs::exists(psyche_perch() / "ready"));
  EXPECT_TRUE(fs::exists(psyche_perch() / "info.json"));
  EXPECT_FALSE(fs::exists(psyche_perch() / "wrapper-state.json"));
  EXPECT_FALSE(fs::exists(live::start::psyche_wrapper_pid_file("t")));

  write_file(psyche_perch() / "ready", "");
  // Another id now stands in the pid file, as if a successor had taken over. A second cleanup of
  // the same state must leave it there.
  ASSERT_TRUE(live::start::write_wrapper_pid("t", 4000000000u));
  state.cleanup();
  EXPECT_EQ(live::start::read_wrapper_pid("t"), 4000000000u);
}

}  // namespace
