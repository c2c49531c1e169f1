// live start, list, stop and friends with the built binary: perches, the project history, the
// wrapper pid file and the detached wrapper.
#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "common/agent_ids.hpp"
#include "common/delivery.hpp"
#include "common/process.hpp"
#include "platform/file_lock.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "e2e/perch_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/wait.hpp"

namespace e2e {
namespace {

class LiveLifecycleTest : public PerchHomeTest {
 protected:
  // The wrappers these tests start run the host command: never the real one, and never with the
  // user's own host configuration (a plugin install there would offer them a hand-off).
  void SetUp() override {
    PerchHomeTest::SetUp();
    fake_.activate(env_);
    env_.set("CLAUDE_CONFIG_DIR", common::utf8::from_path(host_config_.path()));
  }
  // Whatever a test left running goes: a wrapper's open files would keep its home from going.
  void TearDown() override {
    live({"stop", "--all"});
    PerchHomeTest::TearDown();
  }
  fs::path project() const { return project_.path(); }
  fs::path pid_file(const std::string& id) const { return home() / (".psyche-wrapper-" + id + ".pid"); }
  test_support::YavResult live(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), "live");
    return yav(args, std::move(input), project());
  }
  // The same with variables set for the run.
  test_support::YavResult live_with(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                                    std::string input = "") {
    args.insert(args.begin(), "live");
    test_support::YavRun how;
    how.home = home();
    how.cwd = project();
    how.env = std::move(env);
    how.stdin_text = std::move(input);
    return test_support::run_yav(args, how);
  }
  std::uint32_t wrapper_pid(const std::string& id) {
    auto text = test_support::read_file(pid_file(id));
    EXPECT_TRUE(text);
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << "pid file holds '" << text.value_or("") << "'";
      return 0;
    }
    return static_cast<std::uint32_t>(std::stoul(*text));
  }
  // A wrapper stand-in passing for ours (named yav) with a child of its own; pids of both.
  std::pair<std::uint32_t, std::uint32_t> wrapper_tree() {
    const fs::path report = home() / "child.pid";
    std::uint32_t root = probe_copy("yav", {"tree", common::utf8::from_path(report)});
    test_support::eventually([&] { return fs::exists(report); });
    auto child = static_cast<std::uint32_t>(std::stoul(test_support::read_file(report).value_or("0")));
    return {root, child};
  }

  test_support::TempDir project_, host_config_;
  test_support::FakeClaude fake_;
};

TEST_F(LiveLifecycleTest, StartRunsADetachedWrapperThatStopEnds) {
  auto started = live({"start", "scout", "--period", "60"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.out.find("yav poll scout --live"), std::string::npos) << started.out;

  // The perches, both ready.
  auto self = common::types::read_info_file(perch("scout") / "info.json");
  auto psyche = common::types::read_info_file(perch("scout-psyche") / "info.json");
  ASSERT_TRUE(self && psyche);
  EXPECT_EQ(self->state, PerchState::Live);
  EXPECT_EQ(psyche->state, PerchState::Psyche);
  EXPECT_TRUE(fs::exists(perch("scout") / "ready"));
  EXPECT_TRUE(fs::exists(perch("scout-psyche") / "ready"));

  // The project history of the directory it ran in.
  auto ids = common::agent_ids::read_from(project() / ".claude" / "LIVE_AGENT_IDS.json");
  EXPECT_EQ(ids.version, 2u);
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "scout");
  EXPECT_EQ(ids.ids[0].last_active.size(), 20u);
  EXPECT_EQ(ids.last_used, "scout");

  // The yav run above has ended and its output pipes closed: the wrapper outlives it and holds
  // none of them.
  const std::uint32_t wrapper = wrapper_pid("scout");
  ASSERT_NE(wrapper, 0u);
  EXPECT_TRUE(platform::process::is_alive(wrapper));

  auto again = live({"start", "scout"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: live agent scout is already running (psyche wrapper pid " + std::to_string(wrapper) +
                           "); stop it first with `yav live stop scout`\n");
  EXPECT_EQ(wrapper_pid("scout"), wrapper);

  auto listed = live({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.starts_with("ID ")) << listed.out;
  EXPECT_NE(listed.out.find("scout  online  online  " + std::to_string(wrapper)), std::string::npos) << listed.out;
  auto psyches = live({"list-psyches"});
  EXPECT_NE(psyches.out.find("scout-psyche  scout  " + std::to_string(wrapper)), std::string::npos) << psyches.out;

  auto stopped = live({"stop", "scout"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(ended_within(wrapper, std::chrono::seconds(120)));
  EXPECT_FALSE(fs::exists(pid_file("scout")));
  EXPECT_FALSE(fs::exists(perch("scout") / "ready"));
  EXPECT_FALSE(fs::exists(perch("scout-psyche") / "ready"));
  EXPECT_EQ(live({"list"}).out, "no live agents\n");
  EXPECT_NE(live({"list", "--offline"}).out.find("scout  offline  offline  -"), std::string::npos);
}

TEST_F(LiveLifecycleTest, StopEndsTheWrapperWithItsChildren) {
  auto [root, child] = wrapper_tree();
  ASSERT_NE(root, 0u);
  ASSERT_TRUE(platform::process::is_alive(child))
      << "child " << child << " has gone before the stop; its parent " << root
      << (platform::process::is_alive(root) ? " still runs" : " has gone too");
  test_support::write_file(pid_file("scout"), std::to_string(root));
  auto r = live({"stop", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ended_within(root, std::chrono::seconds(120)));
  EXPECT_TRUE(ended_within(child, std::chrono::seconds(120)));
  EXPECT_FALSE(fs::exists(pid_file("scout")));
}

TEST_F(LiveLifecycleTest, PidFileOfAnUnrelatedProcessLeavesItRunning) {
  const std::uint32_t stranger = sleeper("sleep");
  ASSERT_NE(stranger, 0u);
  test_support::write_file(pid_file("scout"), std::to_string(stranger));
  // Not our wrapper: no refusal, and a start of its own.
  auto started = live({"start", "scout"});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::uint32_t wrapper = wrapper_pid("scout");
  EXPECT_NE(wrapper, stranger);
  test_support::write_file(pid_file("scout"), std::to_string(stranger));
  auto stopped = live({"stop", "scout"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(platform::process::is_alive(stranger));
  EXPECT_FALSE(fs::exists(pid_file("scout")));
  // The real wrapper leaves by itself once its Psyche perch is down.
  EXPECT_TRUE(ended_within(wrapper, std::chrono::seconds(120)));
}

TEST_F(LiveLifecycleTest, RefusalsAreOneLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"invalid id", {"start", "a/b"}, "error: invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}\n"},
      {"zero period", {"start", "scout", "--period", "0"}, "error: --period must be at least 1 second\n"},
      // 57 characters is the longest id whose Psyche perch id is still valid.
      {"id too long for its psyche perch", {"start", std::string(58, 's')},
       "error: invalid agent_id '" + std::string(58, 's') + "-psyche': must match [A-Za-z0-9_-]{1,64}\n"},
      {"revive of an id too long for its psyche perch", {"revive", std::string(64, 's')},
       "error: invalid agent_id '" + std::string(64, 's') + "-psyche': must match [A-Za-z0-9_-]{1,64}\n"},
      {"revive without a perch", {"revive", "scout"},
       "error: no perch 'scout' to revive; start it with `yav live start scout`\n"},
      {"stop of an unknown agent", {"stop", "nobody"}, "error: no live agent 'nobody'\n"},
      {"stop with nothing named", {"stop"}, "error: stop: give a live agent id or --all\n"},
      {"commune to no psyche", {"commune", "scout"}, "NO_PERCH:scout-psyche has no perch (start a live session first)\n"},
      {"signoff with an unknown flag", {"signoff", "scout", "maybe"},
       "error: invalid HAS_PSYCHE 'maybe': use true or false\n"},
      {"clear-psyche of an invalid id", {"clear-psyche", "a/b"},
       "error: invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = live(c.args, "hello");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(perch("scout")));
  EXPECT_FALSE(fs::exists(perch(std::string(58, 's'))));
}

TEST_F(LiveLifecycleTest, ReviveRestartsTheWrapperOfAnExistingAgent) {
  ASSERT_EQ(live({"start", "scout"}).status, 0);
  const std::uint32_t first = wrapper_pid("scout");
  ASSERT_EQ(live({"start", "other"}).status, 0);
  auto revived = live({"revive", "scout"});
  ASSERT_EQ(revived.status, 0) << revived.err
                               << test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  EXPECT_TRUE(revived.out.starts_with("revived live agent scout")) << revived.out;
  // The Psyche restarts too: the running wrapper went, a new one runs.
  EXPECT_TRUE(ended_within(first, std::chrono::seconds(120)));
  const std::uint32_t second = wrapper_pid("scout");
  EXPECT_NE(second, first);
  EXPECT_TRUE(platform::process::is_alive(second));
  auto ids = common::agent_ids::read_from(project() / ".claude" / "LIVE_AGENT_IDS.json");
  EXPECT_EQ(ids.last_used, "scout");
  ASSERT_EQ(ids.ids.size(), 2u);
  EXPECT_EQ(live({"stop", "--all"}).status, 0);
  EXPECT_TRUE(ended_within(second, std::chrono::seconds(120)));
  EXPECT_FALSE(fs::exists(pid_file("other")));
}

TEST_F(LiveLifecycleTest, CommuneAndSignoffOfAStoppedAgent) {
  ASSERT_EQ(live({"start", "scout"}).status, 0);
  ASSERT_EQ(live({"stop", "scout"}).status, 0);
  auto communed = live({"commune", "scout"}, "remember the tide tables\n");
  EXPECT_EQ(communed.status, 0) << communed.err;
  EXPECT_EQ(communed.out, "commune spooled for scout-psyche (its Psyche is not listening; it reads it when it starts)\n");
  auto rows = common::spool::peek_all("scout-psyche", yavery());
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_TRUE((*rows)[0].body.ends_with(">remember the tide tables</EVENT>"));

  auto signed_off = live({"signoff", "scout", "true", "-m", "see you at dawn"});
  EXPECT_EQ(signed_off.status, 0) << signed_off.err;
  EXPECT_EQ(test_support::read_file(project() / ".claude" / "scout-signoff.md"), "see you at dawn");
}

TEST_F(LiveLifecycleTest, TheStartPrintsTheGenerationAndNameTheWrapperRuns) {
  test_support::write_file(home() / "status" / "scout.json",
                           R"({"generation":7,"session_name":"scout-psyche-7-01-02","last_started":"x"})");
  auto started = live({"start", "scout"});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::size_t at = started.out.find(", session scout-psyche-8-");
  ASSERT_NE(at, std::string::npos) << started.out;
  const std::string name = started.out.substr(at + 10, std::string("scout-psyche-8-HH-MM").size());
  // The wrapper primes its first session under that very generation and name.
  const fs::path log = home() / "logs" / "psyche-wrapper-scout.log";
  const std::string primed = " gen=8 name=" + name + "\n";
  EXPECT_TRUE(test_support::eventually(
      [&] { return test_support::read_file(log).value_or("").find(primed) != std::string::npos; }))
      << test_support::read_file(log).value_or("");
  // Without a valid record the first generation.
  test_support::write_file(home() / "status" / "other.json", R"({"generation":7})");
  started = live({"start", "other"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.out.find(", session other-psyche-1-"), std::string::npos) << started.out;
  EXPECT_EQ(live({"stop", "--all"}).status, 0);
}

// A start from inside a wrapper's hand-off must not pass the marker on: the new wrapper is a
// cold start.
TEST_F(LiveLifecycleTest, TheDetachedWrapperDoesNotInheritTheHandOffMarker) {
  auto started = live_with({"start", "scout"}, {{"KDT_WRAPPER_HANDOFF", "1"}, {"YAV_PROBE_MARK", "kept"}});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::uint32_t wrapper = wrapper_pid("scout");
  // A Windows pid (wine's) names no process of the host's /proc, or another one.
  auto env_text = test_support::windows_binaries()
                      ? std::nullopt
                      : test_support::read_file(fs::path("/proc") / std::to_string(wrapper) / "environ");
  if (!env_text) {
    live({"stop", "--all"});
    GTEST_SKIP() << "no process environment to read on this system";
  }
  EXPECT_NE(env_text->find(std::string("YAV_PROBE_MARK=kept\0", 20)), std::string::npos);
  EXPECT_EQ(env_text->find("KDT_WRAPPER_HANDOFF="), std::string::npos);
  EXPECT_EQ(live({"stop", "--all"}).status, 0);
}

// A wrapper ended by SIGKILL leaves its inner poll holding the Psyche's perch; the revived
// wrapper ends that poll, takes the perch and answers.
TEST_F(LiveLifecycleTest, AKilledWrapperIsRevivedAndItsPsycheAnswers) {
  fake_.script({}, test_support::FakeReply::answer("[REPLY]pong[/REPLY]"));
  ASSERT_EQ(live({"start", "scout", "--period", "600"}).status, 0);
  const std::uint32_t first = wrapper_pid("scout");
  // The inner poll runs once the Psyche record names a living process other than the wrapper.
  std::optional<std::uint32_t> poll;
  test_support::eventually([&] {
    auto pid = common::process::get_pid_from_info(perch("scout-psyche"));
    if (pid && *pid != first && platform::process::is_alive(*pid)) poll = pid;
    return poll.has_value();
  });
  ASSERT_TRUE(poll) << "no inner poll ran";
  ASSERT_TRUE(platform::process::terminate(first));
  ASSERT_TRUE(ended_within(first, std::chrono::seconds(120)));

  auto revived = live({"revive", "scout"});
  ASSERT_EQ(revived.status, 0) << revived.err
                               << test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  const std::uint32_t second = wrapper_pid("scout");
  EXPECT_TRUE(revived.out.starts_with("revived live agent scout (psyche wrapper pid " + std::to_string(second) + ","))
      << revived.out;
  EXPECT_TRUE(ended_within(*poll, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(perch("scout-psyche") / "ready"));
  const std::string log = test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  // A POSIX child outlives its parent; there the revived wrapper had to end it.
  if (!test_support::windows_binaries()) {
    EXPECT_NE(log.find("ended stale inner poll pid " + std::to_string(*poll) + " of scout-psyche"), std::string::npos)
        << log;
  }

  common::delivery::deliver_body("scout-psyche", "alice", "ping");
  EXPECT_TRUE(answered("scout-psyche", "alice", "pong")) << test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  EXPECT_TRUE(platform::process::is_alive(second));
  // Nothing of the agent may outlive the test: its files would keep the home from going.
  EXPECT_EQ(live({"stop", "scout"}).status, 0);
  EXPECT_TRUE(ended_within(second, std::chrono::seconds(30)));
}

// Starts of one agent at once: one wins and brings its wrapper up, every other one ends 1
// naming that wrapper, and no second wrapper is started.
TEST_F(LiveLifecycleTest, ConcurrentStartsOfOneAgentHaveOneWinner) {
  constexpr int kStarts = 8;
  std::vector<test_support::YavResult> results(kStarts);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i)
      threads.emplace_back([&, i] { results[i] = live({"start", "scout", "--period", "600"}); });
    for (auto& t : threads) t.join();
  }
  const std::uint32_t wrapper = wrapper_pid("scout");
  ASSERT_NE(wrapper, 0u);
  EXPECT_TRUE(platform::process::is_alive(wrapper));
  int won = 0;
  for (const auto& r : results) {
    if (r.status == 0) {
      ++won;
      EXPECT_TRUE(r.out.starts_with("started live agent scout (psyche wrapper pid " + std::to_string(wrapper) + ","))
          << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("(psyche wrapper pid " + std::to_string(wrapper) + ")"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(won, 1);
  const std::string log = test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  std::size_t wrappers = 0;
  for (auto at = log.find("] wrapper started gen="); at != std::string::npos; at = log.find("] wrapper started gen=", at + 1))
    ++wrappers;
  EXPECT_EQ(wrappers, 1u) << log;
  EXPECT_EQ(live({"stop", "scout"}).status, 0);
}

// A second wrapper for a Psyche whose wrapper runs cannot take the perch: it leaves, and the
// running agent keeps its perch, pid file and wrapper.
TEST_F(LiveLifecycleTest, AWrapperThatCannotTakeThePerchTearsNothingDown) {
  ASSERT_EQ(live({"start", "scout", "--period", "600"}).status, 0);
  const std::uint32_t wrapper = wrapper_pid("scout");
  auto second = yav({"_psyche-wrapper", "scout", "600", "1", "scout-psyche-1-00-00"}, "", project());
  EXPECT_EQ(second.status, 0) << second.err;
  const std::string log = test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  EXPECT_NE(log.find("another wrapper holds perch scout-psyche; leaving without tearing anything down"),
            std::string::npos)
      << log;
  EXPECT_TRUE(platform::process::is_alive(wrapper));
  EXPECT_EQ(wrapper_pid("scout"), wrapper);
  EXPECT_TRUE(fs::exists(perch("scout-psyche") / "ready"));
  EXPECT_EQ(live({"stop", "scout"}).status, 0);
}

// A start whose wrapper never comes up says so and fails; what the wrapper found stays as it was.
TEST_F(LiveLifecycleTest, AStartWhoseWrapperCannotComeUpFails) {
  fs::create_directories(perch("scout-psyche"));
  auto held = platform::file_lock::try_acquire_exclusive(perch("scout-psyche") / ".wrapper-lock");
  ASSERT_TRUE(held && *held);
  auto started = live({"start", "scout", "--period", "600"});
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_TRUE(started.err.starts_with("error: the psyche wrapper of scout ended before its first poll (see ")) << started.err;
  EXPECT_TRUE(started.err.ends_with("psyche-wrapper-scout.log)\n")) << started.err;
  EXPECT_TRUE(fs::exists(perch("scout-psyche") / "ready"));
}

// A refused poll, start or revive says why in one line and ends and makes nothing: no perch
// directory, poll lock, pulse directory or start lock that `stop` and `doctor` would then count,
// and the running wrapper of a revive it cannot carry out still runs.
TEST_F(LiveLifecycleTest, ARefusalEndsAndWritesNothing) {
  add_perch("stopped", false);
  // What the home holds, leaving out what the running agent and the shared files may write meanwhile.
  auto files = [&] {
    std::set<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string rel = common::utf8::from_path(it->path().lexically_relative(home()).generic_string());
      if (rel.find("scout") != std::string::npos || rel.starts_with("logs") || rel.starts_with("psyches") ||
          rel.starts_with("yavery/.") || rel.starts_with("bin-copies")) {
        it.disable_recursion_pending();
        continue;
      }
      found.insert(rel);
    }
    return found;
  };
  const std::string bad_session =
      "error: YAV_SESSION_ID is no session id the hooks can match (1 to 64 of A-Z, a-z, 0-9, '-' and '_'); "
      "nothing was set up\n";
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string session;
    std::string err;
    bool needs_agent = false;
  } refusals[] = {
      {"poll --setup, a session id no hook matches", {"poll", "pq", "--setup", "--once"}, "has space", bad_session},
      {"poll of a new perch, a session id no hook matches", {"poll", "pq", "--once"}, "has space", bad_session},
      {"poll of a stopped perch", {"poll", "stopped", "--once"}, "sess-a",
       "error: perch stopped is stopped (no ready marker); poll it with --setup to start it again\n"},
      {"live start, a session id no hook matches", {"live", "start", "fresh"}, "has space", bad_session},
      {"live revive of a running agent, a session id no hook matches", {"live", "revive", "scout"}, "has space",
       bad_session, true},
      {"live revive without a perch", {"live", "revive", "nobody"}, "sess-a",
       "error: no perch 'nobody' to revive; start it with `yav live start nobody`\n"},
  };
  // Each refusal once in a home where nothing runs, then beside a running agent.
  std::optional<std::uint32_t> wrapper;
  auto refuse = [&](const Refusal& r) {
    SCOPED_TRACE(std::string(r.name) + (wrapper ? ", an agent running" : ", nothing running"));
    const auto before = files();
    test_support::YavRun how;
    how.home = home();
    how.cwd = project();
    how.env = {{"YAV_SESSION_ID", r.session}};
    auto ran = test_support::run_yav(r.args, how);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, r.err);
    EXPECT_EQ(ran.out, "");
    const auto after = files();
    std::vector<std::string> made;
    std::ranges::set_difference(after, before, std::back_inserter(made));
    EXPECT_EQ(made, std::vector<std::string>{});
    EXPECT_EQ(after, before);
    if (!wrapper) return;
    EXPECT_TRUE(platform::process::is_alive(*wrapper)) << "the running wrapper was ended";
    EXPECT_EQ(wrapper_pid("scout"), *wrapper);
  };
  for (const auto& r : refusals)
    if (!r.needs_agent) refuse(r);
  EXPECT_FALSE(fs::exists(project() / ".claude" / "LIVE_AGENT_IDS.json"));

  ASSERT_EQ(live({"start", "scout", "--period", "600"}).status, 0);
  wrapper = wrapper_pid("scout");
  // The agent's own polls make the pulse directory: made before the first look, not during one.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(home() / "pulses"); }));
  const std::string history = test_support::read_file(project() / ".claude" / "LIVE_AGENT_IDS.json").value_or("");
  for (const auto& r : refusals) refuse(r);
  EXPECT_EQ(test_support::read_file(project() / ".claude" / "LIVE_AGENT_IDS.json").value_or(""), history);
  EXPECT_EQ(live({"stop", "scout"}).status, 0);
}

// Without the host command line no Psyche can run: start, revive and fork say so in one line
// naming it, and set up, copy, start and end nothing.
TEST_F(LiveLifecycleTest, WithoutClaudeOnPathNoLiveAgentIsStarted) {
  const std::string with_host = platform::env::get("PATH").value_or("");
  const fs::path empty = home() / "empty-bin";
  fs::create_directories(empty);
  const std::string refusal = "error: claude not found on PATH; a live agent's Psyche runs in it, so no live agent was started\n";

  env_.set("PATH", common::utf8::from_path(empty));
  auto started = live({"start", "fresh", "--period", "600"});
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.err, refusal);
  EXPECT_EQ(started.out, "");
  EXPECT_FALSE(fs::exists(perch("fresh")));
  EXPECT_FALSE(fs::exists(perch("fresh-psyche")));
  EXPECT_FALSE(fs::exists(pid_file("fresh")));
  EXPECT_FALSE(fs::exists(project() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(live({"list"}).out, "no live agents\n");
  EXPECT_EQ(live({"list", "--all"}).out, "no live agents\n");

  // A running agent is neither ended by a revive that cannot restart it nor forked.
  env_.set("PATH", with_host);
  ASSERT_EQ(live({"start", "scout", "--period", "600"}).status, 0);
  const std::uint32_t wrapper = wrapper_pid("scout");
  test_support::write_file(home() / "psyches" / "tracked" / "scout.md", "tide tables\n");
  env_.set("PATH", common::utf8::from_path(empty));
  for (const auto& args : {std::vector<std::string>{"revive", "scout"}, std::vector<std::string>{"fork", "scout", "scout-2"}}) {
    SCOPED_TRACE(args[0]);
    auto r = live(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(platform::process::is_alive(wrapper));
  EXPECT_EQ(wrapper_pid("scout"), wrapper);
  EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "scout-2.md"));
  EXPECT_FALSE(fs::exists(perch("scout-2")));
  env_.set("PATH", with_host);
  EXPECT_EQ(live({"stop", "scout"}).status, 0);
}

// A wrapper that finds no host command line for its first session ends before its first poll,
// taking the Psyche's perch offline, rather than keep a Psyche that cannot answer looking online.
TEST_F(LiveLifecycleTest, AWrapperWithoutClaudeEndsBeforeItsFirstPoll) {
  add_perch("scout-psyche", true, PidValue::Text("BUSY"), PerchState::Psyche, "sess-p");
  const fs::path empty = home() / "empty-bin";
  fs::create_directories(empty);
  env_.set("PATH", common::utf8::from_path(empty));
  auto r = yav({"_psyche-wrapper", "scout", "600", "1", "scout-psyche-1-00-00"}, "", project());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string log = test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  EXPECT_NE(log.find("] claude not found on PATH: no Psyche session can run, exiting\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("poll iteration"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(perch("scout-psyche") / "ready"));
  EXPECT_FALSE(fs::exists(home() / ".psyche-wrapper-scout.up"));
}

// Without an id, commune and pulse-wait act for the Self perch of the calling session.
TEST_F(LiveLifecycleTest, CommuneAndPulseWaitFindTheSessionsSelfPerch) {
  add_perch("scout", true, PidValue::Text("BUSY"), PerchState::Live, "sess-a");
  add_perch("scout-psyche", false, PidValue::Text("BUSY"), PerchState::Psyche, "sess-p");
  // Another session's call finds nothing (the poll below records its host process, which would
  // then match this test's later runs through the parent-process fallback).
  for (const auto& args : {std::vector<std::string>{"commune"}, std::vector<std::string>{"pulse-wait", "1"}}) {
    SCOPED_TRACE(args[0]);
    auto r = live_with(args, {{"YAV_SESSION_ID", "sess-other"}}, "x");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: no SELF_ID given and no perch of this session found; give the agent id\n");
  }
  auto communed = live_with({"commune"}, {{"YAV_SESSION_ID", "sess-a"}}, "keep the tide tables\n");
  EXPECT_EQ(communed.status, 0) << communed.err;
  EXPECT_EQ(communed.out, "commune spooled for scout-psyche (its Psyche is not listening; it reads it when it starts)\n");
  auto rows = common::spool::peek_all("scout-psyche", yavery());
  ASSERT_TRUE(rows && rows->size() == 1);

  ASSERT_TRUE(common::spool::spool_message("scout", "ally", "wake up", yavery()));
  auto waited = live_with({"pulse-wait", "5"}, {{"YAV_SESSION_ID", "sess-a"}});
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.out, "<EVENT type=\"msg\" from=\"ally\">wake up</EVENT>\n");

}

}  // namespace
}  // namespace e2e
