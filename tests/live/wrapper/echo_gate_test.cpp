/*
 * Checks the gate that decides whether an `_echo-commune` run starts, from the decision on a
 * sentinel file's age up to the cadence, forced and message-driven entry points. The entry points
 * get a FireContext whose log and spawn callbacks only record, so no process is started. The
 * sentinel is a real file, because its birth time is what the gate measures. Most calls take the
 * current time as an argument, and tests place it relative to that birth instead of waiting. A due
 * cadence run deletes the sentinel, while a forced run and a failed start leave it in place.
 */
#include "live/wrapper/echo_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace live::wrapper::echo_gate;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A Psyche perch with an optional sentinel, a recorded log and recorded detached starts.
class EchoGateTest : public ::testing::Test {
 protected:
  fs::path perch() const { return dir_.path(); }
  fs::path sentinel() const { return perch() / ".more-done"; }

  // Writes the sentinel and returns its birth as the gate will read it.
  Clock::time_point write_sentinel() {
    test_support::write_file(sentinel(), "");
    auto born = platform::fs::birth_time(sentinel());
    // An ASSERT needs a function that returns void, so a missing birth is recorded as a failure
    // and the fallback below lets the test run on.
    EXPECT_TRUE(born.has_value());
    return born.value_or(Clock::now());
  }

  // Each call builds a new context, but the callbacks capture the fixture, so all contexts append
  // to the same log and spawned lists. spawn_error is read at the moment of the start, which lets
  // a test change it between two calls. A context must not outlive the fixture.
  FireContext context() {
    FireContext ctx;
    ctx.self_id = "self-c";
    ctx.psyche_id = "self-c-psyche";
    ctx.exe = "/opt/yav";
    ctx.psyche_perch = perch();
    ctx.log = [this](std::string_view line) { log.emplace_back(line); };
    ctx.spawn = [this](const fs::path& exe, const std::vector<std::string>& args)
        -> std::expected<std::uint32_t, std::string> {
      EXPECT_EQ(exe, fs::path("/opt/yav"));
      // Recorded before the error check, so a refused start leaves its arguments here too; a test
      // that goes on after a failure has to clear the list first.
      spawned.push_back(args);
      if (!spawn_error.empty()) return std::unexpected(spawn_error);
      return 4242u;
    };
    return ctx;
  }

  std::vector<std::string> log;
  std::vector<std::vector<std::string>> spawned;
  std::string spawn_error;

 private:
  test_support::TempDir dir_;
};

const std::string kUuid = "0a1b2c3d-0000-4000-8000-00000000abcd";

TEST_F(EchoGateTest, DecisionFollowsTheSentinelsAgeAgainstTheWindow) {
  // Without a file the window plays no part: even zero, which fires for any existing sentinel,
  // gives no_sentinel.
  EXPECT_EQ(fire_decision(sentinel(), ECHO_COMMUNE_WINDOW, Clock::now()), FireDecision::no_sentinel());
  EXPECT_EQ(fire_decision(sentinel(), 0s, Clock::now()), FireDecision::no_sentinel());

  // The loop's clock gives whole seconds; the birth's own fraction must not count against it.
  const auto born = std::chrono::floor<std::chrono::seconds>(write_sentinel());
  struct Row {
    const char* name;
    Clock::duration since_birth;
    std::chrono::seconds window;
    FireDecision expected;
  };
  // fresh() carries the seconds still to wait, the window less the whole seconds of age: 900 - 899
  // = 1, and an age of 899.999 s still counts as 899. With a birth at 10.7 s, born is 10 s and the
  // 900 s row asks at 910 s; the raw difference is only 899.3 s, yet a fire is expected, so the
  // gate must drop the birth's fraction as well. A negative age fires instead of waiting for the
  // clock to catch up.
  const std::vector<Row> rows = {
      {"just written", 0s, 900s, FireDecision::fresh(900s)},
      {"one second short", 899s, 900s, FireDecision::fresh(1s)},
      {"part of a second counts as nothing", 899s + 999ms, 900s, FireDecision::fresh(1s)},
      {"exactly the window", 900s, 900s, FireDecision::fire()},
      {"long past", 5h, 900s, FireDecision::fire()},
      {"window zero fires at once", 0s, 0s, FireDecision::fire()},
      {"clock set back before the birth", -1h, 900s, FireDecision::fire()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fire_decision(sentinel(), row.window, born + row.since_birth), row.expected);
  }
  // Deleted and written again: young again, and a zero window still fires.
  fs::remove(sentinel());
  EXPECT_EQ(fire_decision(sentinel(), 0s, Clock::now()), FireDecision::no_sentinel());
  write_sentinel();
  EXPECT_EQ(fire_decision(sentinel(), 0s, Clock::now()), FireDecision::fire());
  EXPECT_EQ(fire_decision(sentinel(), 900s, Clock::now()).kind, FireDecision::Kind::SkipSentinelFresh);
  // Ten minutes leaves room for a slow machine and still lies below the 900 s window used above.
  EXPECT_LT(sentinel_age(sentinel(), Clock::now()).value(), 10min) << "young, not aged from its old birth";
}

TEST_F(EchoGateTest, AgeCountsFromBirthNotFromTheLastWrite) {
  write_sentinel();
  // The idle hook rewrites the sentinel on every idle moment, so only its birth tells how long
  // Self has been idle: a modification time two hours back leaves a new sentinel fresh.
  auto back = fs::file_time_type::clock::now() - 2h;
  fs::last_write_time(sentinel(), back);
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is compared with the birth.
  auto mtime = std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(back));
  auto born = platform::fs::birth_time(sentinel()).value();
  // If the birth moved back together with the modification time, the two cannot be told apart and
  // the case proves nothing, so it is skipped and not failed.
  if (std::chrono::abs(born - mtime) < 1s) GTEST_SKIP() << "this file system keeps no birth time";
  EXPECT_EQ(fire_decision(sentinel(), ECHO_COMMUNE_WINDOW, Clock::now()).kind, FireDecision::Kind::SkipSentinelFresh);
}

TEST(EchoGate, ShortPulseHasAFloorOfSixtySeconds) {
  // Each pair is input and expected result. 59, 60 and 61 surround the floor: lower values are
  // raised to 60, the others pass unchanged.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> rows = {{0, 60}, {30, 60}, {59, 60}, {60, 60},
                                                                     {61, 61}, {500, 500}};
  for (auto [in, out] : rows) EXPECT_EQ(clamp_short_pulse(in), out) << in;
}

TEST(EchoGate, InnerArgvPutsFlagsBeforeTheThreeValues) {
  using V = std::vector<std::string>;
  // The expected vectors stand in parentheses because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", false, false),
            (V{"_echo-commune", "uuid-c", "self-c", "psyche-c"}));
  EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", true, false),
            (V{"_echo-commune", "--force", "uuid-c", "self-c", "psyche-c"}));
  EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", false, true),
            (V{"_echo-commune", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}));
  EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", true, true),
            (V{"_echo-commune", "--force", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}));
}

TEST_F(EchoGateTest, CadenceFiresOnceForADueSentinelAndDeletesItAfterTheStart) {
  const auto born = write_sentinel();
  // One second past the window, so the sentinel is due whatever fraction of a second its birth
  // carries.
  auto result = fire_if_due(context(), kUuid, born + 901s);
  EXPECT_EQ(result, (CadenceResult{true, std::nullopt}));
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"_echo-commune", kUuid, "self-c", "self-c-psyche"}));
  EXPECT_FALSE(fs::exists(sentinel()));
  // The idle period is spent: nothing more fires until the idle hook writes a new sentinel.
  EXPECT_EQ(fire_if_due(context(), kUuid, born + 2000s), CadenceResult{});
  EXPECT_EQ(spawned.size(), 1u);
}

TEST_F(EchoGateTest, CadenceKeepsTheSentinelWhenNoRunStarts) {
  const auto born = write_sentinel();
  spawn_error = "no such file";
  // A failed start gives the default result, neither fired nor with a pulse override. Since the
  // sentinel stays, the same idle period is still due at the next check.
  EXPECT_EQ(fire_if_due(context(), kUuid, born + 901s), CadenceResult{});
  EXPECT_TRUE(fs::exists(sentinel()));
  EXPECT_EQ(log.back(), "[ECHO-FIRE] cadence: spawn FAILED: no such file");

  spawn_error.clear();
  spawned.clear();
  // The id becomes an argument of the started command, so a missing one and one that is no uuid
  // are both stopped before the spawn callback.
  for (const std::optional<std::string>& id : {std::optional<std::string>{}, std::optional<std::string>{"../x"}}) {
    EXPECT_EQ(fire_if_due(context(), id, born + 901s), CadenceResult{});
    EXPECT_TRUE(spawned.empty());
    EXPECT_TRUE(fs::exists(sentinel()));
  }
}

TEST_F(EchoGateTest, CadenceAsksForAShortPulseWhileTheSentinelIsFresh) {
  // Whole seconds from the birth's second, as the loop's clock gives them.
  const auto born = std::chrono::floor<std::chrono::seconds>(write_sentinel());
  struct Row {
    std::chrono::seconds age;
    std::uint64_t pulse;
  };
  // The pulse is the time left in the 900 s window, with the 60 s floor: 14 min leaves 60, 10 min
  // leaves 300, 899 s leaves 1 and is raised to 60, and a new sentinel leaves the full 900.
  for (auto row : std::vector<Row>{{14min, 60}, {10min, 300}, {899s, 60}, {0s, 900}}) {
    SCOPED_TRACE(row.age.count());
    EXPECT_EQ(fire_if_due(context(), kUuid, born + row.age), (CadenceResult{false, row.pulse}));
  }
  EXPECT_TRUE(spawned.empty());
  EXPECT_TRUE(fs::exists(sentinel()));
  // With the real clock the exact remainder is unknown, so only the presence of an override is
  // checked.
  EXPECT_EQ(fire_if_due(context(), kUuid, Clock::now()).next_pulse_override.has_value(), true);
  fs::remove(sentinel());
  EXPECT_EQ(fire_if_due(context(), kUuid, Clock::now()), CadenceResult{});
}

TEST_F(EchoGateTest, ForcedRunIgnoresTheSentinel) {
  // One run without a sentinel and one with a fresh one: both start, and the sentinel survives,
  // unlike after a cadence run. The source word shows up in the log line but not in the arguments.
  EXPECT_TRUE(fire_force(context(), kUuid, true, "clear"));
  write_sentinel();
  EXPECT_TRUE(fire_force(context(), kUuid, false, "compact"));
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0],
            (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", kUuid, "self-c", "self-c-psyche"}));
  EXPECT_EQ(spawned[1], (std::vector<std::string>{"_echo-commune", "--force", kUuid, "self-c", "self-c-psyche"}));
  EXPECT_TRUE(fs::exists(sentinel()));
  EXPECT_EQ(log[0], "[FIRE-EC] spawning _echo-commune --force prior_session=" + kUuid +
                        " forward_to_self=true source=clear");
}

TEST_F(EchoGateTest, FireArmConsumesOnlyAValidRequestFromSelf) {
  const std::string body = "FIRE_ECHO_COMMUNE_NOW prior_session=" + kUuid + " forward_to_self=true source=clear";
  struct Row {
    const char* name;
    std::string output;
    bool consumed;
    std::size_t log_lines;
  };
  // The line counts show how far a text got: prose that only names the request logs nothing, a
  // refused request logs two lines and a started one three. The sender must be Self exactly; its
  // own Psyche is refused like a stranger.
  const std::vector<Row> rows = {
      {"from Self", "<EVENT type=\"msg\" from=\"self-c\">" + body + "</EVENT>", true, 3},
      {"from another perch", "<EVENT type=\"msg\" from=\"mallory\">" + body + "</EVENT>", false, 2},
      {"from Self's Psyche", "<EVENT type=\"msg\" from=\"self-c-psyche\">" + body + "</EVENT>", false, 2},
      {"bare body without a sender", body, false, 2},
      {"malformed uuid",
       "<EVENT type=\"msg\" from=\"self-c\">FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true "
       "source=clear</EVENT>",
       false, 2},
      {"prose", "<EVENT type=\"msg\" from=\"self-c\">about FIRE_ECHO_COMMUNE_NOW in general</EVENT>", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    spawned.clear();
    EXPECT_EQ(handle_fire_arm(context(), row.output), row.consumed);
    EXPECT_EQ(spawned.size(), row.consumed ? 1u : 0u);
    EXPECT_EQ(log.size(), row.log_lines);
    // Bodies never reach the log.
    for (const auto& line : log) EXPECT_EQ(line.find("FIRE_ECHO_COMMUNE_NOW prior"), std::string::npos) << line;
  }
}

}  // namespace
