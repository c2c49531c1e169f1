/*
 * Checks how a Psyche's wrapper decides that its Self is gone and what it then does. The fixture
 * writes Self's record and ready marker into a temporary home, and its context swaps logging,
 * sleeping and the echo run for recorders, so a check finishes at once and its steps can be
 * compared in order. A check looks for a waiting signoff and a living Self, fires the run, waits
 * out a grace period, then looks at both again before it settles on a verdict. The last test
 * starts real child processes to cover the dispatch beneath the run.
 */
#include "live/wrapper/orphan.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/recorded_process.hpp"
#include "support/run_yav.hpp"
#include "support/stale_claims.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace live::wrapper::orphan;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

// Fits an unsigned 32-bit id (limit 4294967295) but lies far above the largest process id Linux
// hands out, 4194304, so it can stand for a process that is gone.
constexpr std::uint32_t kDeadPid = 4000000000u;
// Has the 8-4-4-4-12 shape of a session id that lets the run fire; the id made of two plain
// numbers in a later test is refused.
const std::string kUuid = "12345678-1234-1234-1234-123456789012";

// Self "self" and its Psyche "self-psyche" in a temporary home without git on PATH.
class OrphanTest : public test_support::TempHomeTest {
 protected:
  // The base set-up goes first because home() and env_ are used right after it. PATH then names
  // one empty directory, so a program looked up by bare name is not found, while those started by
  // full path still work.
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(home() / "empty-bin");
    env_.set("PATH", common::utf8::from_path(home() / "empty-bin"));
    test_support::write_file(perch("self-psyche") / "ready", "");
  }
  fs::path perch(const std::string& id) const { return home() / "yavery" / id; }

  // Replaces Self's whole record and brings the ready marker in line with it, so one test can call
  // this repeatedly to move Self between states. Removing a marker that does not exist is no
  // error.
  void write_self(bool ready, PidValue pid, std::optional<std::uint32_t> parent, const std::string& session = kUuid) {
    InfoJson info = InfoJson::make("self", "live", 0, session, PerchState::Live, parent, std::nullopt);
    // The 0 given to make() is only a filler: the pid may be text such as "BUSY", so it is set on
    // the field afterwards.
    info.pid = pid;
    test_support::write_file(perch("self") / "info.json", info.to_json());
    if (ready)
      test_support::write_file(perch("self") / "ready", "");
    else
      fs::remove(perch("self") / "ready");
  }

  // The callbacks capture the fixture, so a context must not outlive its test. Tests that need
  // another run or executable change the returned copy before passing it on.
  OrphanContext context() {
    OrphanContext ctx;
    ctx.self_id = "self";
    ctx.psyche_id = "self-psyche";
    ctx.exe = "/opt/yav";
    ctx.log = [this](std::string_view l) { log.emplace_back(l); };
    // Records the requested wait without waiting. The hook then plays whatever happens during the
    // grace period, between the first look at Self and the second.
    ctx.sleep = [this](std::chrono::seconds s) {
      slept.push_back(s);
      if (on_sleep) on_sleep();
    };
    // Reports exit code 0, 12 bytes of output, 3 bytes of error output and no timeout. The "<run>"
    // mark goes into the same list as the log lines, which fixes the run's place among them.
    ctx.run_fire = [this](const fs::path&, const std::vector<std::string>& args) -> DispatchOutcome {
      fired.push_back(args);
      log.emplace_back("<run>");
      return Captured{0, 12, 3, false};
    };
    return ctx;
  }

  // Bodies still in Psyche's spool, in the order the spool returns them. A spool that cannot be
  // read gives an empty list as well.
  std::vector<std::string> undelivered() {
    std::vector<std::string> bodies;
    auto rows = common::spool::peek_all("self-psyche", home() / "yavery");
    if (rows)
      for (auto& r : *rows) bodies.push_back(r.body);
    return bodies;
  }

  std::vector<std::string> log;
  std::vector<std::chrono::seconds> slept;
  std::vector<std::vector<std::string>> fired;
  // Empty unless a test sets it, in which case it runs on each sleep the check asks for.
  std::function<void()> on_sleep;
};

// Without the ready marker Self is not alive, whatever the ids say. With it, a recorded host
// decides alone; the listener's id counts only when no host is recorded, and a text pid gives no
// evidence against Self.
TEST_F(OrphanTest, SelfIsAliveByHostProcessFirstThenListener) {
  const std::uint32_t me = platform::process::current_pid();
  struct Row {
    const char* name;
    bool ready;
    PidValue pid;
    std::optional<std::uint32_t> parent;
    bool alive;
  };
  // The fourth row shows the precedence: the listener's id is this living process, yet the dead
  // host makes the answer false. In the last row both ids are alive and only the marker is
  // missing.
  const std::vector<Row> rows = {
      {"host alive", true, PidValue::Number(kDeadPid), me, true},
      {"no host, listener alive", true, PidValue::Number(me), std::nullopt, true},
      {"no process recorded", true, PidValue::Text("BUSY"), std::nullopt, true},
      {"host gone, listener alive", true, PidValue::Number(me), kDeadPid, false},
      {"listener gone, no host", true, PidValue::Number(kDeadPid), std::nullopt, false},
      {"no ready marker", false, PidValue::Number(me), me, false},
  };
  {
    // Self's listener runs: its perch's poll lock is held.
    std::filesystem::create_directories(perch("self"));
    // Held until the enclosing block ends, so each row sees a running poll and differs only in its
    // record. The check after the block depends on the lock being free again.
    auto lock = platform::file_lock::acquire_exclusive(perch("self") / ".poll-lock");
    ASSERT_TRUE(lock) << lock.error();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      write_self(row.ready, row.pid, row.parent);
      EXPECT_EQ(self_alive("self"), row.alive);
    }
  }
  // Same record as the second row, which counted as alive. Only the released lock differs, and it
  // turns the answer to false.
  write_self(true, PidValue::Number(me), std::nullopt);
  EXPECT_FALSE(self_alive("self")) << "a living process at the listener's id, but no poll runs";
  // A record that cannot be parsed names no process, so the ready marker alone decides.
  test_support::write_file(perch("self") / "info.json", "{not json");
  test_support::write_file(perch("self") / "ready", "");
  EXPECT_TRUE(self_alive("self"));  // ready, and nothing tells otherwise
}

// Self's host process is gone once its id names a newer process (wine hands ids back at once), and
// so is a listener recorded without a host.
TEST_F(OrphanTest, AnIdPassedToANewerProcessKeepsNoSelfAlive) {
  // A real running child, so its id is in use throughout. Whether the record means this process or
  // an earlier holder of the id has to come from the recorded start.
  test_support::RunningChild later;
  ASSERT_NE(later.pid(), 0u);
  std::filesystem::create_directories(perch("self"));
  auto lock = platform::file_lock::acquire_exclusive(perch("self") / ".poll-lock");
  ASSERT_TRUE(lock) << lock.error();
  for (const auto& c : test_support::recorded_processes()) {
    for (const bool as_parent : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (as_parent ? ", as host" : ", as listener"));
      // In the host round the listener gets the dead id, so only the host can keep Self alive. In
      // the listener round no host is recorded and the child's id is the listener's.
      InfoJson info = InfoJson::make("self", "live", as_parent ? kDeadPid : later.pid(), kUuid, PerchState::Live,
                                     std::nullopt, std::nullopt);
      if (as_parent) info.parent_pid = later.pid();
      (as_parent ? info.parent_pid_start : info.pid_start) = test_support::kept_start(c, later.pid());
      test_support::write_file(perch("self") / "info.json", info.to_json());
      test_support::write_file(perch("self") / "ready", "");
      // Works on the record just written, so it has to follow write_file and come before the
      // check.
      ASSERT_TRUE(test_support::date_record(c, perch("self") / "info.json"));
      EXPECT_EQ(self_alive("self"), c.names_it);
    }
  }
}

// A missing record and a record with an empty session both give no id, so callers have a single
// case to handle.
TEST_F(OrphanTest, SessionIdComesFromSelfsRecord) {
  EXPECT_EQ(read_self_session_uuid_from_info("self"), std::nullopt);
  write_self(true, PidValue::Text("BUSY"), std::nullopt, "");
  EXPECT_EQ(read_self_session_uuid_from_info("self"), std::nullopt);
  write_self(true, PidValue::Text("BUSY"), std::nullopt, kUuid);
  EXPECT_EQ(read_self_session_uuid_from_info("self"), kUuid);
}

// The session id stays in the third slot even when it reads like a flag: "--forward-to-self" is
// passed through as plain data, after the real "--force".
TEST(OrphanArgs, FlagSlotsAreFixed) {
  using V = std::vector<std::string>;
  EXPECT_EQ(build_orphan_fire_args("test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self", "test-self-psyche"),
            (V{"_echo-commune", "--force", "test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self", "test-self-psyche"}));
  EXPECT_EQ(build_orphan_fire_args("--forward-to-self", "s", "p"), (V{"_echo-commune", "--force", "--forward-to-self", "s", "p"}));
}

// A living Self yields the default result, with no log line, no run and no wait.
TEST_F(OrphanTest, LivingSelfCostsNothing) {
  write_self(true, PidValue::Text("BUSY"), platform::process::current_pid());
  EXPECT_EQ(check_orphan(context()), OrphanCheck{});
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(slept.empty());
}

// The shared log proves the order: the run starts and ends before the orphan is announced, and the
// confirmation comes only after the grace period.
TEST_F(OrphanTest, ConfirmedOrphanGetsLastEchoThenAFinalSessionEnvelope) {
  write_self(false, PidValue::Number(kDeadPid), kDeadPid);
  auto check = check_orphan(context());
  EXPECT_EQ(check.verdict, Verdict::Orphaned);
  EXPECT_TRUE(check.envelope.starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << check.envelope;
  EXPECT_TRUE(check.envelope.ends_with(">Signoff initiated by Self</EVENT>")) << check.envelope;
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], build_orphan_fire_args(kUuid, "self", "self-psyche"));
  // One wait of five seconds is requested, and the recorder returns from it at once.
  EXPECT_EQ(slept, std::vector<std::chrono::seconds>{std::chrono::seconds(5)});
  const std::vector<std::string> expected_log = {
      "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (time limit 600s)",
      "<run>",
      "[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=12 stderr_bytes=3",
      "Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF",
      "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF",
  };
  EXPECT_EQ(log, expected_log);
  // The final session gets the envelope from the loop; nothing waits in the spool for a drain to discard.
  EXPECT_TRUE(undelivered().empty());
}

// What the run writes stays out of the wrapper's log: its line holds the numbers alone, for a run
// that fails as for the real one, whose standard error tells its progress.
TEST_F(OrphanTest, TheRunsLogLineHoldsOnlyItsNumbers) {
  write_self(false, PidValue::Number(kDeadPid), kDeadPid);
  OrphanContext ctx = context();
  ctx.run_fire = [](const fs::path&, const std::vector<std::string>&) -> DispatchOutcome {
    return Captured{1, 0, 80, false};
  };
  (void)check_orphan(ctx);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "[ECHO-FIRE] orphan-path: exit=1 stdout_bytes=0 stderr_bytes=80");

  // Emptied so that index 1 again means the result line, now of the second check.
  log.clear();
  ctx = context();
  // With no callback set, the check starts ctx.exe itself.
  ctx.run_fire = nullptr;  // the real run, which finds no transcript of Self's session here
  ctx.exe = test_support::sibling_executable("yav");
  (void)check_orphan(ctx);
  ASSERT_GE(log.size(), 2u);
  std::smatch m;
  // The amount of error output may vary, so the pattern accepts any digits there and the count is
  // only required to be above zero.
  const std::regex numbers_only(R"(\[ECHO-FIRE\] orphan-path: exit=0 stdout_bytes=0 stderr_bytes=(\d+))");
  ASSERT_TRUE(std::regex_match(log[1], m, numbers_only)) << log[1];
  EXPECT_GT(std::stoul(m[1].str()), 0u);
}

// An agent started without the host's session id records one of its own (time and process), which
// the run refuses at entry: the run is skipped with one line, and the signoff follows.
TEST_F(OrphanTest, ASelfSessionIdTheHostDidNotGiveSkipsTheRun) {
  write_self(false, PidValue::Number(kDeadPid), kDeadPid, "1797515745020815713-7439");
  EXPECT_EQ(check_orphan(context()).verdict, Verdict::Orphaned);
  EXPECT_TRUE(fired.empty());
  const std::vector<std::string> expected_log = {
      "[ECHO-FIRE] orphan-path: Self's session id is not one the host gave; skipping echo-commune",
      "Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF",
      "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF",
  };
  EXPECT_EQ(log, expected_log);
}

// Self is looked at again after the wait. The hook gives it a ready marker and a living host in
// the meantime, so the verdict turns to recovered with an empty envelope.
TEST_F(OrphanTest, SelfBackDuringGraceSendsNothing) {
  write_self(false, PidValue::Number(kDeadPid), kDeadPid, "");
  on_sleep = [&] { write_self(true, PidValue::Text("BUSY"), platform::process::current_pid()); };
  EXPECT_EQ(check_orphan(context()), (OrphanCheck{Verdict::Recovered, ""}));
  EXPECT_TRUE(fired.empty());  // no session id recorded: the run is skipped
  EXPECT_EQ(log.front(), "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
  EXPECT_EQ(log.back(), "Self parent recovered during grace period, continuing normally");
  EXPECT_TRUE(undelivered().empty());
}

// A signoff already waiting is returned word for word as the envelope, before any run or grace
// period.
TEST_F(OrphanTest, SignoffLeftInTheSpoolWinsOverTheOrphanPath) {
  const std::string signoff =
      "<EVENT type=\"init_signoff\" timestamp=\"t\" machine=\"m\" project=\"p\">Signoff initiated by "
      "Self<br><br>FINAL COMMUNE:<br>bye</EVENT>";
  const std::string msg = "<EVENT type=\"msg\" from=\"bob\">hi</EVENT>";
  // Bob's message is spooled first, so the signoff has to be picked out from behind it, and the
  // message must still be there afterwards.
  ASSERT_TRUE(common::spool::spool_message("self-psyche", "bob", msg, home() / "yavery"));
  ASSERT_TRUE(common::spool::spool_message("self-psyche", "self", signoff, home() / "yavery"));
  write_self(false, PidValue::Number(kDeadPid), kDeadPid);

  EXPECT_EQ(check_orphan(context()), (OrphanCheck{Verdict::SignoffPending, signoff}));
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(undelivered(), std::vector<std::string>{msg});
  // Taken once: the next check goes the orphan path.
  EXPECT_EQ(check_orphan(context()).verdict, Verdict::Orphaned);

  // A signoff that arrives during the grace period wins as well.
  fired.clear();
  // The run has already fired when this hook spools the signoff, which is why one run is counted
  // below although the verdict is a pending signoff.
  on_sleep = [&] { ASSERT_TRUE(common::spool::spool_message("self-psyche", "self", signoff, home() / "yavery")); };
  EXPECT_EQ(check_orphan(context()), (OrphanCheck{Verdict::SignoffPending, signoff}));
  EXPECT_EQ(fired.size(), 1u);
}

// A missing executable only changes the result line in the log; the verdict is the same as after a
// successful run.
TEST_F(OrphanTest, RunThatCannotStartIsLoggedAndTheSignoffStillFollows) {
  write_self(false, PidValue::Number(kDeadPid), kDeadPid);
  OrphanContext ctx = context();
  ctx.run_fire = nullptr;  // the real run
  ctx.exe = home() / "no-such-yav";
  auto check = check_orphan(ctx);
  EXPECT_EQ(check.verdict, Verdict::Orphaned);
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("[ECHO-FIRE] orphan-path: spawn FAILED: ")) << log[1];
}

// Output is reported as byte counts per stream, so 2500 bytes on each give two numbers and no
// text. A non-zero exit is still a captured result; only a program that cannot be started gives
// the other alternative.
TEST(OrphanDispatch, KeepsOnlySizesAndEndsAHungRun) {
  fs::path probe = test_support::sibling_executable("child_probe");
  EXPECT_EQ(dispatch_orphan_fire(probe, {"out", "2500"}), DispatchOutcome(Captured{0, 2500, 2500, false}));
  EXPECT_EQ(dispatch_orphan_fire(probe, {"exit", "3"}), DispatchOutcome(Captured{3, 0, 0, false}));
  // The child would sleep far beyond the one-second limit, so the call returns only because the
  // limit ends it. The alternative is checked before std::get, which throws on the wrong one.
  auto hung = dispatch_orphan_fire(probe, {"sleep", "600000"}, std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<Captured>(hung)) << hung;
  EXPECT_TRUE(std::get<Captured>(hung).timed_out);
  EXPECT_TRUE(std::holds_alternative<SpawnFailed>(dispatch_orphan_fire(probe.parent_path() / "missing-probe", {})));
}

}  // namespace
