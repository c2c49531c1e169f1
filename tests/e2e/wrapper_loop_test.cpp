// The Psyche wrapper running unattended, with the built binary and the fake host command on PATH:
// messages answered and their markers relayed, the control texts it acts on itself, drop files,
// and the ways it ends.
#include <algorithm>

#include "common/delivery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "e2e/perch_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/wait.hpp"
#include "yav/poll_support.hpp"

namespace e2e {
namespace {

constexpr char kSelfSession[] = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
const std::string kSignoff = "<EVENT type=\"init_signoff\" timestamp=\"x\">FINAL COMMUNE: bye</EVENT>";

class WrapperLoopTest : public PerchHomeTest {
 protected:
  void SetUp() override {
    PerchHomeTest::SetUp();
    // A private host configuration: no plugin install there offers a hand-off.
    env_.set("CLAUDE_CONFIG_DIR", common::utf8::from_path(config_.path()));
    fake_.activate(env_);
  }
  void TearDown() override {
    yav({"live", "stop", "scout"}, "", project_.path());
    PerchHomeTest::TearDown();
  }
  std::string log_text() const {
    return test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }
  template <class F>
  bool eventually(F done) {
    return test_support::eventually(done);
  }
  // Waits for the host call numbered `n` (from 1) and returns it.
  test_support::FakeCall call(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return fake_.calls().size() >= n; })) << log_text();
    auto calls = fake_.calls();
    return calls.size() >= n ? calls[n - 1] : test_support::FakeCall{};
  }
  // Starts the agent and waits for its primed session; the wrapper's pid.
  std::uint32_t start() {
    auto started = yav({"live", "start", "scout", "--period", "600"}, "", project_.path());
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_TRUE(eventually([&] { return logged("init_session: session "); })) << log_text();
    auto text = test_support::read_file(home() / ".psyche-wrapper-scout.pid").value_or("0");
    return static_cast<std::uint32_t>(std::stoul(text));
  }
  void to_psyche(const std::string& from, const std::string& body) {
    common::delivery::deliver_body("scout-psyche", from, body);
  }
  std::vector<common::spool::SpooledMessage> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, yavery());
    return rows ? *rows : std::vector<common::spool::SpooledMessage>{};
  }
  // The wrapper has ended and taken the Psyche's perch offline.
  void expect_ended(std::uint32_t wrapper) {
    // Wine keeps an exited process openable for a while: the process table is asked as well.
    EXPECT_TRUE(eventually([&] {
      if (!platform::process::is_alive(wrapper)) return true;
      auto table = platform::process::snapshot();
      return table && std::none_of(table->begin(), table->end(), [&](const auto& e) { return e.pid == wrapper; });
    })) << log_text();
    EXPECT_FALSE(fs::exists(perch("scout-psyche") / "ready"));
    EXPECT_TRUE(logged("] wrapper exiting\n")) << log_text();
  }

  test_support::FakeClaude fake_;
  test_support::TempDir config_, project_;
};

TEST_F(WrapperLoopTest, StaleSignoffIsDrainedAndALaterOneEndsWithAFinalSession) {
  ASSERT_TRUE(common::spool::spool_message("scout-psyche", "scout", kSignoff, yavery()));
  const std::uint32_t wrapper = start();
  EXPECT_TRUE(eventually([&] { return logged("discarded 1 stale INIT_SIGNOFF(s) from spool for scout-psyche"); }))
      << log_text();

  to_psyche("alice", "still there?");
  EXPECT_TRUE(call(2).stdin_text.starts_with("<EVENT type=\"msg\" from=\"alice\">still there?")) << log_text();

  to_psyche("scout", kSignoff);
  auto final_run = call(3);
  EXPECT_TRUE(final_run.stdin_text.starts_with(kSignoff)) << final_run.stdin_text;
  EXPECT_EQ(final_run.after("--resume"), call(1).after("--session-id"));
  expect_ended(wrapper);
  EXPECT_EQ(fake_.calls().size(), 3u);
}

TEST_F(WrapperLoopTest, ReplyGoesToTheSenderAndNotifyToSelf) {
  fake_.script({test_support::FakeReply::answer(""),
                test_support::FakeReply::answer("[REPLY]hi alice[/REPLY]\n[NOTIFY]alice asked[/NOTIFY]")});
  start();
  to_psyche("alice", "hello");
  call(2);
  // Self may hear from its Psyche for other reasons too (a missing git, say): the NOTIFY is one of them.
  auto notified = [&] {
    auto rows = spooled("scout");
    return std::any_of(rows.begin(), rows.end(), [](const auto& r) {
      return r.from_id == "scout-psyche" && r.body.find("alice asked") != std::string::npos;
    });
  };
  ASSERT_TRUE(eventually([&] { return !spooled("alice").empty() && notified(); })) << log_text();
  auto to_alice = spooled("alice");
  ASSERT_EQ(to_alice.size(), 1u);
  EXPECT_EQ(to_alice[0].from_id, "scout-psyche");
  EXPECT_NE(to_alice[0].body.find("hi alice"), std::string::npos) << to_alice[0].body;
}

// A message stays in the Psyche's spool until a host run has answered it: a run that fails
// keeps it, and the session is given it again once recovered.
TEST_F(WrapperLoopTest, AMessageWhoseRunFailsIsKeptAndGivenAgain) {
  fake_.script({test_support::FakeReply::answer(""), test_support::FakeReply::raw("garbage, no JSON\n"),
                test_support::FakeReply::raw("garbage, no JSON\n")},
               test_support::FakeReply::answer("[REPLY]pong[/REPLY]"));
  start();
  to_psyche("alice", "ping");
  // The failed run, recovery's second try, a fresh session, then the message once more.
  EXPECT_TRUE(call(2).stdin_text.starts_with("<EVENT type=\"msg\" from=\"alice\">ping</EVENT>"));
  EXPECT_TRUE(call(3).stdin_text.starts_with("<EVENT type=\"msg\" from=\"alice\">ping</EVENT>"));
  EXPECT_TRUE(call(4).has("--session-id")) << log_text();
  EXPECT_TRUE(call(5).stdin_text.starts_with("<EVENT type=\"msg\" from=\"alice\">ping</EVENT>")) << log_text();
  ASSERT_TRUE(eventually([&] { return !spooled("alice").empty(); })) << log_text();
  EXPECT_NE(spooled("alice")[0].body.find("pong"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return spooled("scout-psyche").empty(); })) << log_text();
  EXPECT_EQ(fake_.calls().size(), 5u);
}

// A wrapper killed while the host answers leaves the message in the spool; the revived wrapper
// gives it to the session again.
TEST_F(WrapperLoopTest, AMessageInFlightWhenTheWrapperDiesIsAnsweredAfterARevive) {
  test_support::FakeReply slow = test_support::FakeReply::answer("[REPLY]too late[/REPLY]");
  slow.hang_ms = 20000;
  fake_.script({test_support::FakeReply::answer(""), slow}, test_support::FakeReply::answer("[REPLY]pong[/REPLY]"));
  const std::uint32_t wrapper = start();
  to_psyche("alice", "ping");
  ASSERT_TRUE(call(2).stdin_text.starts_with("<EVENT type=\"msg\" from=\"alice\">ping</EVENT>"));
  ASSERT_TRUE(platform::process::terminate(wrapper));
  ASSERT_TRUE(ended_within(wrapper, std::chrono::seconds(30)));
  auto kept = spooled("scout-psyche");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].from_id, "alice");
  EXPECT_EQ(kept[0].body, "ping");

  auto revived = yav({"live", "revive", "scout", "--period", "600"}, "", project_.path());
  ASSERT_EQ(revived.status, 0) << revived.err;
  EXPECT_TRUE(call(3).has("--session-id"));
  EXPECT_TRUE(call(4).stdin_text.starts_with("<EVENT type=\"msg\" from=\"alice\">ping</EVENT>")) << log_text();
  ASSERT_TRUE(eventually([&] {
    auto rows = spooled("alice");
    return std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.body.find("pong") != std::string::npos; });
  })) << log_text();
  EXPECT_TRUE(eventually([&] { return spooled("scout-psyche").empty(); })) << log_text();
}

TEST_F(WrapperLoopTest, FireFromSelfStartsTheForcedRunAndFromAnotherIsAMessage) {
  start();
  const std::string fire = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kSelfSession +
                           " forward_to_self=true source=clear";
  to_psyche("alice", fire);
  EXPECT_NE(call(2).stdin_text.find(fire), std::string::npos);
  EXPECT_TRUE(logged("[FIRE-EC] sender is not Self")) << log_text();

  to_psyche("scout", fire);
  EXPECT_TRUE(eventually([&] {
    return logged(std::string("[FIRE-EC] spawning _echo-commune --force prior_session=") + kSelfSession +
                  " forward_to_self=true source=clear");
  })) << log_text();
  to_psyche("alice", "after the fire");
  EXPECT_NE(call(3).stdin_text.find("after the fire"), std::string::npos) << "the fire body never reached the session";
  EXPECT_FALSE(logged("[FIRE-EC] spawn FAILED")) << log_text();
}

TEST_F(WrapperLoopTest, CommuneDropIsFoldedAndASignoffDropEndsTheLoop) {
  const std::uint32_t wrapper = start();
  const fs::path drops = project_.path() / ".claude";
  auto announce = [&](const std::string& kind) {
    // As Self's listener writes it: forward slashes on every system.
    const std::string path = common::yavery::to_forward_slash(drops / ("scout-" + kind + ".md"));
    to_psyche("scout", yav::poll_support::compose_file_drop_event(kind, path, "scout"));
  };

  test_support::write_file(drops / "scout-commune.md", "hello\nworld");
  announce("commune");
  auto commune = call(2);
  EXPECT_TRUE(commune.stdin_text.starts_with("<EVENT type=\"commune\" ")) << commune.stdin_text;
  EXPECT_NE(commune.stdin_text.find(">hello<br>world</EVENT>"), std::string::npos) << commune.stdin_text;
  EXPECT_TRUE(eventually([&] { return !fs::exists(drops / "scout-commune.md"); })) << log_text();

  test_support::write_file(drops / "scout-signoff.md", "all done");
  announce("signoff");
  auto signoff = call(3);
  EXPECT_TRUE(signoff.stdin_text.starts_with("<EVENT type=\"init_signoff\" ")) << signoff.stdin_text;
  EXPECT_NE(signoff.stdin_text.find("all done"), std::string::npos) << signoff.stdin_text;
  expect_ended(wrapper);
  EXPECT_FALSE(fs::exists(drops / "scout-signoff.md"));
  EXPECT_TRUE(logged("file_drop signoff teardown — breaking inner-poll loop")) << log_text();
}

TEST_F(WrapperLoopTest, SelfGoneGivesTheOrphanSignoff) {
  // Self's session is a process of its own that can go away.
  const std::uint32_t host = sleeper("claude");
  ASSERT_NE(host, 0u);
  InfoJson info = InfoJson::make("scout", "listen", 0, kSelfSession, PerchState::Live, host,
                                 common::utf8::from_path(project_.path()));
  info.pid = PidValue::Text("BUSY");
  // As Self's poll records it: beside the host's id its start, so a process that takes the id
  // once the host is gone (wine hands it on at once) is not taken for Self.
  info.parent_pid_start = platform::process::start_stamp(host);
  ASSERT_TRUE(info.parent_pid_start);
  test_support::write_file(perch("scout") / "info.json", info.to_json());
  test_support::write_file(perch("scout") / "ready", "");
  const std::uint32_t wrapper = start();
  // The start made the record the starting session's: from here Self's session is the host.
  test_support::write_file(perch("scout") / "info.json", info.to_json());

  ASSERT_TRUE(platform::process::terminate(host));
  ASSERT_TRUE(ended_within(host, std::chrono::seconds(120)));
  to_psyche("alice", "wake up");  // the check runs between polls
  EXPECT_TRUE(eventually([&] { return logged("Self parent confirmed gone after grace period"); })) << log_text();
  expect_ended(wrapper);
  auto calls = fake_.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& c) { return c.stdin_text.starts_with("<EVENT type=\"init_signoff\" "); }),
            1)
      << log_text();
  EXPECT_TRUE(logged("[ECHO-FIRE] orphan-path: exit=")) << log_text();
  EXPECT_TRUE(logged("orphan confirmed, breaking inner-poll loop")) << log_text();

  // The agent ended signed off: offline for the list, and the picker offers to start it again.
  EXPECT_FALSE(fs::exists(perch("scout") / "ready"));
  EXPECT_TRUE(fs::exists(perch("scout") / "info.json"));
  EXPECT_EQ(yav({"live", "list"}, "", project_.path()).out, "no live agents\n");
  EXPECT_NE(yav({"live", "list", "--offline"}, "", project_.path()).out.find("scout  offline  offline"),
            std::string::npos);
  EXPECT_EQ(yav({"live", "pick-spec"}, "", project_.path()).out, "{\"kind\":\"auto\",\"id\":\"scout\"}\n");
}

TEST_F(WrapperLoopTest, SignoffWithAMultiLineFinalCommuneEndsInOneFinalRunCarryingIt) {
  const std::uint32_t wrapper = start();
  auto signed_off = yav({"live", "signoff", "scout", "true", "-m", "first line\nsecond\r\nthird\rlast"}, "",
                        project_.path());
  ASSERT_EQ(signed_off.status, 0) << signed_off.err;
  expect_ended(wrapper);
  auto calls = fake_.calls();
  std::vector<test_support::FakeCall> finals;
  for (const auto& c : calls)
    if (c.stdin_text.starts_with("<EVENT type=\"init_signoff\" ")) finals.push_back(c);
  ASSERT_EQ(finals.size(), 1u) << log_text();
  EXPECT_NE(finals[0].stdin_text.find(">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>first line<br>second<br>"
                                      "third<br>last</EVENT>"),
            std::string::npos)
      << finals[0].stdin_text;
  EXPECT_EQ(finals[0].after("--resume"), call(1).after("--session-id"));
  EXPECT_FALSE(logged("Self parent session is gone")) << log_text();
  for (const auto& c : calls) EXPECT_EQ(c.stdin_text.find("init_signoff&quot;"), std::string::npos) << "fed as a message";
}

TEST_F(WrapperLoopTest, AStartOverAnOldRecordMakesItTheStartingSessionsLiveRecord) {
  // A record from `setup`, whose session has since ended.
  ASSERT_EQ(yav({"setup", "scout"}).status, 0);
  auto old = common::types::read_info_file(perch("scout") / "info.json");
  ASSERT_TRUE(old);
  old->parent_pid = kDeadPid;
  test_support::write_file(perch("scout") / "info.json", old->to_json());

  const std::uint32_t wrapper = start();
  auto info = common::types::read_info_file(perch("scout") / "info.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, PerchState::Live);
  ASSERT_TRUE(info->parent_pid);
  EXPECT_NE(*info->parent_pid, kDeadPid);
  EXPECT_TRUE(platform::process::is_alive(*info->parent_pid));
  ASSERT_TRUE(info->cwd);
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(common::utf8::to_path(*info->cwd), project_.path(), ec)) << *info->cwd;
  EXPECT_NE(info->session_id, old->session_id);
  EXPECT_EQ(info->started, old->started);

  // Two passes, each after an orphan check: the wrapper answers both and stays.
  to_psyche("alice", "first");
  EXPECT_NE(call(2).stdin_text.find("first"), std::string::npos);
  to_psyche("alice", "second");
  EXPECT_NE(call(3).stdin_text.find("second"), std::string::npos);
  EXPECT_TRUE(platform::process::is_alive(wrapper));
  EXPECT_FALSE(logged("Self parent session is gone")) << log_text();
  EXPECT_TRUE(fs::exists(perch("scout") / "ready"));
}

}  // namespace
}  // namespace e2e
