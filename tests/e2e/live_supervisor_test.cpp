// live fork and the Spine and Touch supervisors with the built binary.
#include <algorithm>
#include <optional>

#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "e2e/perch_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/wait.hpp"

namespace e2e {
namespace {

class LiveSupervisorTest : public PerchHomeTest {
 protected:
  // The wrappers these tests start and revive run the host command: never the real one, and never
  // with the user's own host configuration.
  void SetUp() override {
    PerchHomeTest::SetUp();
    fake_.activate(env_);
    env_.set("CLAUDE_CONFIG_DIR", common::utf8::from_path(host_config_.path()));
  }
  void TearDown() override {
    yav({"stop", "--all"});
    yav({"live", "stop", "--all"}, "", project_.path());
    PerchHomeTest::TearDown();
  }
  fs::path pid_file(const std::string& id) const { return home() / (".psyche-wrapper-" + id + ".pid"); }
  fs::path log(const std::string& perch_id) const { return perch(perch_id) / "supervisor.log"; }
  test_support::YavResult live(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), "live");
    return yav(args, std::move(input), project_.path());
  }
  std::uint32_t wrapper_pid(const std::string& id) {
    auto text = test_support::read_file(pid_file(id));
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<std::uint32_t>(std::stoul(*text));
  }
  // The pid a supervisor has written into its perch record, once it has.
  std::optional<std::uint32_t> recorded_pid(const std::string& id) {
    std::optional<std::uint32_t> pid;
    test_support::eventually([&] {
      if (auto info = common::types::read_info_file(perch(id) / "info.json")) pid = info->pid.number();
      return pid.has_value();
    });
    return pid;
  }
  // Waits until the supervisor's log holds `text` `times` times; false when it never does.
  bool logged(const std::string& perch_id, const std::string& text, int times = 1) {
    const bool seen = test_support::eventually([&] {
      const std::string content = test_support::read_file(log(perch_id)).value_or("");
      int n = 0;
      for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++n;
      return n >= times;
    });
    if (seen) return true;
    ADD_FAILURE() << perch_id << " never logged '" << text << "':\n"
                  << test_support::read_file(log(perch_id)).value_or("(no log)");
    return false;
  }
  void kill_wrapper(std::uint32_t pid) {
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(platform::process::terminate(pid));
    ASSERT_TRUE(ended_within(pid, std::chrono::seconds(120)));
  }

  test_support::TempDir project_, host_config_;
  test_support::FakeClaude fake_;
};

TEST_F(LiveSupervisorTest, BootSpineStartsBothSupervisorsAndStopEndsThem) {
  auto booted = live({"boot-spine", "sp"});
  ASSERT_EQ(booted.status, 0) << booted.err;
  EXPECT_TRUE(booted.out.starts_with("started spine supervisor sp (pid ")) << booted.out;
  auto spine = recorded_pid("sp");
  auto touch = recorded_pid("sp-touch");
  ASSERT_TRUE(spine && touch);
  EXPECT_TRUE(platform::process::is_alive(*spine));
  EXPECT_TRUE(platform::process::is_alive(*touch));
  EXPECT_EQ(common::types::read_info_file(perch("sp") / "info.json")->state, PerchState::Spine);
  EXPECT_EQ(common::types::read_info_file(perch("sp-touch") / "info.json")->state, PerchState::Touch);
  EXPECT_TRUE(logged("sp-touch", "scan done"));

  auto again = live({"boot-spine", "sp"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "error: spine sp is already running (pid " + std::to_string(*spine) + "); stop it first with `yav stop sp`\n");
  // A second loop on a held perch leaves at once and takes nothing over.
  for (const char* loop : {"_spine-wrapper", "_touch-wrapper"}) {
    SCOPED_TRACE(loop);
    EXPECT_EQ(yav({loop, "sp", "sp-touch"}).status, 0);
  }
  EXPECT_EQ(recorded_pid("sp"), spine);
  EXPECT_EQ(recorded_pid("sp-touch"), touch);

  // Stopping the Spine's perch ends the Spine, and Touch goes with it.
  EXPECT_EQ(yav({"stop", "sp"}).status, 0);
  EXPECT_TRUE(ended_within(*spine, std::chrono::seconds(120)));
  EXPECT_TRUE(ended_within(*touch, std::chrono::seconds(120)));
  EXPECT_FALSE(fs::exists(perch("sp-touch") / "ready"));
}

TEST_F(LiveSupervisorTest, BootSpineRefusals) {
  add_perch("mine", true);
  struct Case {
    const char* name;
    std::string id;
    std::string err;
  } cases[] = {
      {"invalid id", "a/b", "error: invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}\n"},
      {"no room for the touch id", std::string(60, 'x'),
       "error: invalid agent_id '" + std::string(60, 'x') + "-touch': must match [A-Za-z0-9_-]{1,64}\n"},
      {"another agent's perch", "mine",
       "error: perch mine belongs to another agent (listener); choose another spine id\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = live({"boot-spine", c.id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(perch("mine-touch")));
  EXPECT_EQ(common::types::read_info_file(perch("mine") / "info.json")->state, PerchState::Listener);
}

// A killed wrapper is reported by Touch and revived by the Spine once; a notice from any other
// perch, or about a wrapper that runs, changes nothing.
TEST_F(LiveSupervisorTest, ADeadWrapperIsRevivedOnceAndOnlyOnTouchsWord) {
  ASSERT_EQ(live({"start", "scout"}).status, 0);
  const std::uint32_t first = wrapper_pid("scout");
  ASSERT_EQ(live({"boot-spine", "sp"}).status, 0);
  ASSERT_TRUE(logged("sp-touch", "scan done"));

  // Claiming to be Touch does not get a running wrapper restarted.
  ASSERT_EQ(yav({"send", "sp", "sp-touch"}, "PSYCHE_DEAD: scout-psyche").status, 0);
  ASSERT_TRUE(logged("sp", "ignored PSYCHE_DEAD for scout-psyche: wrapper pid " + std::to_string(first) + " is running"));

  kill_wrapper(first);
  ASSERT_EQ(yav({"send", "sp", "mallory"}, "PSYCHE_DEAD: scout-psyche").status, 0);
  ASSERT_TRUE(logged("sp", "ignored PSYCHE_DEAD for scout-psyche from mallory (not touch sp-touch)"));
  // Touch's own scan (every 30 s) may have found the dead wrapper meanwhile on a slow machine;
  // short of that, nothing revived it. The wrapper is read first: a revive follows Touch's word.
  const std::uint32_t now_recorded = wrapper_pid("scout");
  const bool touch_told = test_support::read_file(log("sp-touch"))
                              .value_or("")
                              .find("wrapper of scout-psyche is dead; told sp") != std::string::npos;
  if (!touch_told) { EXPECT_EQ(now_recorded, first); }

  // Any message to Touch asks for a scan now.
  ASSERT_EQ(yav({"send", "sp-touch", "tester"}, "scan").status, 0);
  ASSERT_TRUE(logged("sp-touch", "wrapper of scout-psyche is dead; told sp"));
  ASSERT_TRUE(logged("sp", "revive of scout ended with 0"));
  const std::uint32_t second = wrapper_pid("scout");
  EXPECT_NE(second, first);
  EXPECT_TRUE(platform::process::is_alive(second));

  kill_wrapper(second);
  ASSERT_EQ(yav({"send", "sp-touch", "tester"}, "scan").status, 0);
  ASSERT_TRUE(logged("sp", "not reviving scout: revived less than 10 minutes ago"));
  EXPECT_EQ(wrapper_pid("scout"), second);
}

// The Spine's revive of a wrapper ended by SIGKILL brings an agent back that answers: the
// revived wrapper takes the perch from the inner poll the dead one left behind.
TEST_F(LiveSupervisorTest, TheSpineRevivesAKilledWrapperIntoAnAnsweringPsyche) {
  fake_.script({}, test_support::FakeReply::answer("[REPLY]pong[/REPLY]"));
  ASSERT_EQ(live({"start", "scout", "--period", "600"}).status, 0);
  const std::uint32_t first = wrapper_pid("scout");
  ASSERT_EQ(live({"boot-spine", "sp"}).status, 0);
  ASSERT_TRUE(logged("sp-touch", "scan done"));
  auto poll = recorded_pid("scout-psyche");
  ASSERT_TRUE(poll && *poll != first);

  kill_wrapper(first);
  ASSERT_EQ(yav({"send", "sp-touch", "tester"}, "scan").status, 0);
  ASSERT_TRUE(logged("sp", "revive of scout ended with 0"));
  const std::uint32_t second = wrapper_pid("scout");
  EXPECT_NE(second, first);
  EXPECT_TRUE(ended_within(*poll, std::chrono::seconds(30)));

  ASSERT_EQ(yav({"send", "scout-psyche", "alice"}, "ping").status, 0);
  EXPECT_TRUE(answered("scout-psyche", "alice", "pong")) << test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  EXPECT_TRUE(platform::process::is_alive(second));
}

TEST_F(LiveSupervisorTest, ForkCopiesTheContextAndStartsTheNewAgent) {
  const fs::path tracked = home() / "psyches" / "tracked";
  test_support::write_file(tracked / "scout.md", "ctx body\n");
  test_support::write_file(tracked / "scout-memformat.xml", "<mem/>");
  auto forked = live({"fork", "scout", "scout-2", "--period", "120"});
  ASSERT_EQ(forked.status, 0) << forked.err;
  EXPECT_TRUE(forked.out.starts_with("forked scout to scout-2\nstarted live agent scout-2 (psyche wrapper pid "))
      << forked.out;
  EXPECT_EQ(test_support::read_file(tracked / "scout-2.md"), "ctx body\n");
  EXPECT_EQ(test_support::read_file(tracked / "scout-2-memformat.xml"), "<mem/>");
  EXPECT_TRUE(fs::exists(perch("scout-2") / "ready"));
  EXPECT_TRUE(fs::exists(perch("scout-2-psyche") / "ready"));
  const std::uint32_t wrapper = wrapper_pid("scout-2");
  EXPECT_TRUE(platform::process::is_alive(wrapper));

  // The new id has a perch now: a second fork to it is refused and touches nothing.
  test_support::write_file(tracked / "scout.md", "changed\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"collision", {"fork", "scout", "scout-2"}, "COLLISION:scout-2 already has a perch (use a different new_id)\n"},
      {"bad source", {"fork", "../x", "fresh"},
       "INVALID_SRC:../x (invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64})\n"},
      {"no context", {"fork", "nobody", "fresh"},
       "NO_CONTEXT:nobody (no nobody.md in psyches/tracked/ \u2014 nothing to fork)\n"},
      {"zero period", {"fork", "scout", "fresh", "--period", "0"}, "error: --period must be at least 1 second\n"},
      {"new id too long for its psyche perch", {"fork", "scout", std::string(58, 'f')},
       "error: invalid agent_id '" + std::string(58, 'f') + "-psyche': must match [A-Za-z0-9_-]{1,64}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = live(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(test_support::read_file(tracked / "scout-2.md"), "ctx body\n");
  EXPECT_FALSE(fs::exists(tracked / "fresh.md"));
  EXPECT_FALSE(fs::exists(tracked / (std::string(58, 'f') + ".md")));
  EXPECT_FALSE(fs::exists(perch("fresh")));
  EXPECT_EQ(wrapper_pid("scout-2"), wrapper);
}

}  // namespace
}  // namespace e2e
