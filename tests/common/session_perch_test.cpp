#include "common/session_perch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "support/recorded_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace sp = common::session_perch;
using common::types::InfoJson;
using common::types::PerchState;
using test_support::read_file;
using test_support::write_file;

// A temporary home whose yavery directory holds hand-made perches.
class SelfPerchTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.unset("YAV_SESSION_ID");
  }
  std::filesystem::path dir(const std::string& name) { return common::yavery::yavery_dir() / name; }

  void perch(const std::string& name, const std::string& session, std::optional<std::uint32_t> parent = std::nullopt,
             PerchState state = PerchState::Listener, bool ready = true, const std::string& yav_id = "") {
    InfoJson info = InfoJson::make(yav_id.empty() ? name : yav_id, "listen", 1, session, state, parent, std::nullopt);
    write_file(dir(name) / "info.json", info.to_json());
    if (ready) write_file(dir(name) / "ready", "");
  }
  std::string session_of(const std::string& name) { return common::types::read_info(name)->session_id; }
  std::vector<std::string> self_ids() {
    std::vector<std::string> ids;
    auto perches = sp::list_self_perches();
    for (const auto& p : perches.value()) ids.push_back(p.id);
    return ids;
  }
};

TEST_F(SelfPerchTest, OnlyOnlineSelfPerchesWithTheirOwnNameCount) {
  perch("listener", "s");
  perch("live", "s", std::nullopt, PerchState::Live);
  perch("worker-w1", "s", std::nullopt, PerchState::Working);
  perch("psyche", "s", std::nullopt, PerchState::Psyche);
  perch("spine", "s", std::nullopt, PerchState::Spine);
  perch("touch", "s", std::nullopt, PerchState::Touch);
  perch("asleep", "s", std::nullopt, PerchState::Listener, false);
  perch("impostor", "s", std::nullopt, PerchState::Listener, true, "listener");
  perch("bad.name", "s", std::nullopt, PerchState::Listener, true, "bad.name");
  write_file(dir("broken") / "info.json", "{\"yav_id\":");
  write_file(dir("broken") / "ready", "");
  write_file(dir("plain-file"), "");
  auto ids = self_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"listener", "live", "worker-w1"}));
}

TEST_F(SelfPerchTest, ParentPidMatchesTheFirstListedSelfPerchOnly) {
  perch("asleep", "s", 777, PerchState::Listener, false);
  perch("psyche", "s", 777, PerchState::Psyche);
  EXPECT_EQ(sp::find_perch_by_parent_pid(777), std::nullopt);
  perch("one", "s", 777);
  perch("two", "s", 777);
  perch("other", "s", 778);
  auto ids = self_ids();
  auto first = *std::find_if(ids.begin(), ids.end(), [](const std::string& id) { return id != "other"; });
  EXPECT_EQ(sp::find_perch_by_parent_pid(777), first);
  EXPECT_EQ(sp::find_perch_by_parent_pid(778), "other");
  EXPECT_EQ(sp::find_perch_by_parent_pid(779), std::nullopt);
}

TEST_F(SelfPerchTest, SessionMatchThenCacheThenParentFallbackThatAdoptsTheSession) {
  auto host = common::process::get_parent_pid();
  if (!host) GTEST_SKIP() << "the process table shows no parent of ours (wine)";
  perch("mine", "old-session", *host);
  perch("psyche", "", *host, PerchState::Psyche);
  perch("elsewhere", "sess-b");

  EXPECT_EQ(sp::find_perch_by_session("sess-b"), "elsewhere");
  // A new session id of our own host process: the perch learns it.
  EXPECT_EQ(sp::find_perch_by_session("sess-new"), "mine");
  EXPECT_EQ(session_of("mine"), "sess-new");
  EXPECT_EQ(session_of("psyche"), "");
  std::string cache = read_file(sp::session_cache_path()).value_or("");
  EXPECT_NE(cache.find("\"sess-new\":\"mine\""), std::string::npos) << cache;
  EXPECT_NE(cache.find("\"sess-b\":\"elsewhere\""), std::string::npos) << cache;

  // Nothing matches by session, and the only parent match is no self perch.
  std::filesystem::remove(dir("mine") / "ready");
  EXPECT_EQ(sp::find_perch_by_session("sess-new"), std::nullopt);
  EXPECT_EQ(sp::find_perch_by_session(""), std::nullopt);
}

// The fallback adopts a perch only when its host is the process the record names: a host whose id
// once named another session's host takes over none of that session's perches.
TEST_F(SelfPerchTest, TheParentFallbackAdoptsOnlyAPerchOfThisVeryHost) {
  auto host = common::process::get_parent_pid();
  if (!host) GTEST_SKIP() << "the process table shows no parent of ours (wine)";
  for (const auto& c : test_support::recorded_processes()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir("mine"));
    sp::clear_session_cache();
    InfoJson info = InfoJson::make("mine", "listen", 1, "old-session", PerchState::Listener, *host, std::nullopt);
    info.parent_pid_start = test_support::kept_start(c, *host);
    write_file(dir("mine") / "info.json", info.to_json());
    write_file(dir("mine") / "ready", "");
    ASSERT_TRUE(test_support::date_record(c, dir("mine") / "info.json"));
    EXPECT_EQ(sp::find_perch_by_session("sess-new").has_value(), c.names_it);
    EXPECT_EQ(session_of("mine"), c.names_it ? "sess-new" : "old-session");
  }
}

TEST_F(SelfPerchTest, CacheHitIsUsedOnlyWhileItsPerchStillHoldsTheSession) {
  perch("a", "shared");
  perch("b", "shared");
  perch("psyche", "shared", std::nullopt, PerchState::Psyche);
  auto ids = self_ids();
  std::string first = ids.front(), second = ids.back();
  // A cache naming the second perch wins over the scan's first.
  write_file(sp::session_cache_path(), "{\"shared\":\"" + second + "\"}");
  EXPECT_EQ(sp::find_perch_by_session("shared"), second);
  // Never a psyche, and never a name that is no id.
  for (const char* named : {"psyche", "../a", "nobody"}) {
    SCOPED_TRACE(named);
    write_file(sp::session_cache_path(), std::string("{\"shared\":\"") + named + "\"}");
    EXPECT_EQ(sp::find_perch_by_session("shared"), first);
  }
  // A perch that moved on to another session, or a cache that is no object, is not trusted.
  write_file(sp::session_cache_path(), "{\"shared\":\"" + second + "\"}");
  perch(second, "moved-on");
  EXPECT_EQ(sp::find_perch_by_session("shared"), first);
  write_file(sp::session_cache_path(), "[1,2]");
  EXPECT_EQ(sp::find_perch_by_session("shared"), first);
  sp::clear_session_cache();
  EXPECT_FALSE(std::filesystem::exists(sp::session_cache_path()));
  sp::clear_session_cache();  // a missing cache is no failure
}

TEST_F(SelfPerchTest, TheCacheKeepsItsNewestEntriesAndAnOversizedCacheReadsAsEmpty) {
  perch("a", "fresh");
  std::string cache = "{";
  for (int i = 0; i < 100; ++i) cache += fmt::format("{}\"s{:03d}\":\"a\"", i == 0 ? "" : ",", i);
  write_file(sp::session_cache_path(), cache + "}");
  EXPECT_EQ(sp::find_perch_by_session("fresh"), "a");
  auto doc = common::json::parse(read_file(sp::session_cache_path()).value_or(""));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->value.begin(); it != doc->value.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 64u);
  EXPECT_EQ(keys.front(), "s037");
  EXPECT_EQ(keys[62], "s099");
  EXPECT_EQ(keys.back(), "fresh");

  // Past its size limit the file names nothing, not even a perch that would still hold.
  perch("b", "fresh");
  auto ids = self_ids();
  const std::string named = ids.front() == "a" ? "b" : "a";
  const std::string entry = "{\"fresh\":\"" + named + "\",\"pad\":\"";
  write_file(sp::session_cache_path(), entry + std::string(1024, 'x') + "\"}");
  EXPECT_EQ(sp::find_perch_by_session("fresh"), named);
  write_file(sp::session_cache_path(), entry + std::string(70 * 1024, 'x') + "\"}");
  EXPECT_EQ(sp::find_perch_by_session("fresh"), ids.front());
  EXPECT_LT(read_file(sp::session_cache_path()).value_or("").size(), 1024u);
}

// A usable hook session is resolved alone: the environment's session (which a run nested in
// another session's shell inherits) counts only for an input without one.
TEST_F(SelfPerchTest, ResolutionTakesTheHookSessionAloneElseTheEnvironmentsThenTheParent) {
  perch("by-hook", "hook-sess");
  perch("by-env", "env-sess");
  env_.set("YAV_SESSION_ID", "env-sess");
  EXPECT_EQ(sp::resolve_session_perch("hook-sess"), "by-hook");
  EXPECT_EQ(sp::resolve_session_perch("unknown-sess"), std::nullopt);
  EXPECT_EQ(sp::resolve_session_perch("../etc"), "by-env");
  EXPECT_EQ(sp::resolve_session_perch(std::nullopt), "by-env");
  env_.unset("YAV_SESSION_ID");
  EXPECT_EQ(sp::resolve_session_perch(std::nullopt), std::nullopt);
  // The parent fallback takes the hook's own session id.
  auto host = common::process::get_parent_pid();
  if (!host) GTEST_SKIP() << "the process table shows no parent of ours (wine)";
  perch("by-parent", "stale", *host);
  EXPECT_EQ(sp::resolve_session_perch("fresh-sess"), "by-parent");
  EXPECT_EQ(session_of("by-parent"), "fresh-sess");
  EXPECT_EQ(sp::resolve_session_perch(std::nullopt), "by-parent");
  // Also beside an environment's session that has a perch.
  env_.set("YAV_SESSION_ID", "env-sess");
  EXPECT_EQ(sp::resolve_session_perch("later-sess"), "by-parent");
  EXPECT_EQ(session_of("by-parent"), "later-sess");
}

// The hooks give every perch whose record names their session, and the same chain's perch when
// none does; adopting by the host process, they take every perch of that process.
TEST_F(SelfPerchTest, HooksTakeEveryPerchOfTheirSession) {
  using Perches = std::vector<std::string>;
  auto sorted = [](Perches ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  perch("one", "two-sess");
  perch("two", "two-sess");
  perch("elsewhere", "other-sess");
  perch("by-env", "env-sess");
  EXPECT_EQ(sorted(sp::resolve_hook_perches("two-sess")), (Perches{"one", "two"}));
  EXPECT_EQ(sp::resolve_hook_perches("unknown-sess"), Perches{});
  env_.set("YAV_SESSION_ID", "env-sess");
  EXPECT_EQ(sp::resolve_hook_perches("unknown-sess"), Perches{});
  EXPECT_EQ(sp::resolve_hook_perches("../etc"), Perches{"by-env"});
  perch("by-env-too", "env-sess");
  EXPECT_EQ(sorted(sp::resolve_hook_perches(std::nullopt)), (Perches{"by-env", "by-env-too"}));
  env_.unset("YAV_SESSION_ID");
  auto host = common::process::get_parent_pid();
  if (!host) GTEST_SKIP() << "the process table shows no parent of ours (wine)";
  perch("left-a", "cleared-sess", *host);
  perch("left-b", "cleared-sess", *host);
  EXPECT_EQ(sorted(sp::resolve_hook_perches("after-clear")), (Perches{"left-a", "left-b"}));
  EXPECT_EQ(session_of("left-a"), "after-clear");
  EXPECT_EQ(session_of("left-b"), "after-clear");
  EXPECT_EQ(sorted(sp::resolve_hook_perches("after-clear")), (Perches{"left-a", "left-b"}));

  // A session start moves the host's perches of the session it had onto its new id; another
  // host's perch, and one of another session, stay.
  perch("other-host", "after-clear", *host + 1);
  perch("other-session", "elsewhere-sess", *host);
  sp::move_session_perches("after-clear", "after-compact");
  for (const char* moved : {"left-a", "left-b"}) EXPECT_EQ(session_of(moved), "after-compact") << moved;
  EXPECT_EQ(session_of("other-host"), "after-clear");
  EXPECT_EQ(session_of("other-session"), "elsewhere-sess");
  sp::move_session_perches("after-compact", "no good");
  EXPECT_EQ(session_of("left-a"), "after-compact");
}

}  // namespace

namespace {

// The hooks remember an absence only under a yavery directory whose time is old enough to vouch
// for it. The mark made if missing, then the time of every perch directory and of the mark set
// back, as `touch -d` or a restore leaves them; false where a time cannot be set.
bool settle() {
  const auto yavery = common::yavery::yavery_dir();
  if (!common::yavery::read_perch_mark(yavery)) (void)common::yavery::move_perch_mark(yavery);
  return test_support::set_times_back(yavery);
}

TEST_F(SelfPerchTest, AHookSessionWithoutAPerchIsRememberedUntilTheMarkMoves) {
  perch("other", "other-sess");
  if (!settle()) GTEST_SKIP() << "times cannot be set back here (wine)";
  EXPECT_EQ(sp::resolve_hook_perches("lonely-sess"), std::vector<std::string>{});
  std::string known = read_file(sp::session_perches_path()).value_or("");
  EXPECT_NE(known.find("\"lonely-sess\":"), std::string::npos) << known;

  // A record written by hand in a directory that was there, outside the record writer, moves no
  // mark and no directory's time: the remembered answer is trusted.
  perch("other", "lonely-sess");
  EXPECT_EQ(sp::resolve_hook_perches("lonely-sess"), std::vector<std::string>{});
  // The record writer moves it, and the search runs again.
  ASSERT_TRUE(common::types::write_info("other", *common::types::read_info("other")));
  EXPECT_EQ(sp::resolve_hook_perches("lonely-sess"), std::vector<std::string>{"other"});

  // A record replaced and every time set back afterwards (a restore): the mark's content has
  // moved, whatever the times say.
  ASSERT_TRUE(settle());
  EXPECT_EQ(sp::resolve_hook_perches("later-sess"), std::vector<std::string>{});
  perch("other", "later-sess");
  ASSERT_TRUE(common::types::write_info("other", *common::types::read_info("other")));
  ASSERT_TRUE(settle());
  EXPECT_EQ(sp::resolve_hook_perches("later-sess"), std::vector<std::string>{"other"});

  // A new perch through the record writer makes the answer stale; the environment's session,
  // which plays no part in it, does not.
  ASSERT_TRUE(settle());
  EXPECT_EQ(sp::resolve_hook_perches("second-sess"), std::vector<std::string>{});
  std::filesystem::create_directories(dir("newcomer"));
  write_file(dir("newcomer") / "ready", "");
  ASSERT_TRUE(common::types::write_info(
      "newcomer", InfoJson::make("newcomer", "listen", 1, "second-sess", PerchState::Listener, std::nullopt, std::nullopt)));
  ASSERT_TRUE(settle());
  EXPECT_EQ(sp::resolve_hook_perches("second-sess"), std::vector<std::string>{"newcomer"});
  perch("by-env", "env-sess");
  ASSERT_TRUE(settle());
  EXPECT_EQ(sp::resolve_hook_perches("third-sess"), std::vector<std::string>{});
  env_.set("YAV_SESSION_ID", "env-sess");
  EXPECT_EQ(sp::resolve_hook_perches("third-sess"), std::vector<std::string>{});
}

// A perch made past yav's writers (by an older yav, or a restore) moves no mark, but its directory
// changes the yavery directory's time: the next hook finds it. So it does when the perch comes in
// the same tick of the file system's clock as the look that found none, which then may not be
// remembered.
TEST_F(SelfPerchTest, APerchMadeWithoutMovingTheMarkIsFoundByTheNextHook) {
  perch("other", "other-sess");
  if (!settle()) GTEST_SKIP() << "times cannot be set back here (wine)";
  const auto yavery = common::yavery::yavery_dir();
  EXPECT_EQ(sp::resolve_hook_perches("lonely-sess"), std::vector<std::string>{});
  const auto mark = common::yavery::read_perch_mark(yavery);
  perch("made-elsewhere", "lonely-sess");
  EXPECT_EQ(common::yavery::read_perch_mark(yavery), mark);
  EXPECT_EQ(sp::resolve_hook_perches("lonely-sess"), std::vector<std::string>{"made-elsewhere"});

  // A directory time no older than the look (a coarse clock's tick, a quick machine), kept when
  // the perch comes.
  const auto tick = std::chrono::file_clock::now() + std::chrono::seconds(2);
  std::filesystem::last_write_time(yavery, tick);
  EXPECT_EQ(sp::resolve_hook_perches("tick-sess"), std::vector<std::string>{});
  perch("in-the-tick", "tick-sess");
  std::filesystem::last_write_time(yavery, tick);
  EXPECT_EQ(common::yavery::read_perch_mark(yavery), mark);
  EXPECT_EQ(sp::resolve_hook_perches("tick-sess"), std::vector<std::string>{"in-the-tick"});
}

TEST_F(SelfPerchTest, AMissingOrUnwritableMarkIsNeverTrusted) {
  perch("other", "other-sess");
  // A home without a mark gets one at its first hook.
  EXPECT_FALSE(common::yavery::read_perch_mark(common::yavery::yavery_dir()));
  EXPECT_EQ(sp::resolve_hook_perches("lonely-sess"), std::vector<std::string>{});
  EXPECT_TRUE(common::yavery::read_perch_mark(common::yavery::yavery_dir()));
  // Removed (a failed move removes it): the next hook searches, here finding the hand-made record.
  perch("other", "lonely-sess");
  std::filesystem::remove(common::yavery::perch_mark_path(common::yavery::yavery_dir()));
  EXPECT_EQ(sp::resolve_hook_perches("lonely-sess"), std::vector<std::string>{"other"});
  // Only the hooks trust a remembered absence; every other lookup searches. The perch's `ready`
  // marker is made by hand, which moves neither the mark nor the yavery directory's time.
  perch("fresh", "fresh-sess", std::nullopt, PerchState::Listener, false);
  if (!settle()) GTEST_SKIP() << "times cannot be set back here (wine)";
  EXPECT_EQ(sp::resolve_hook_perches("fresh-sess"), std::vector<std::string>{});
  write_file(dir("fresh") / "ready", "");
  EXPECT_EQ(sp::resolve_hook_perches("fresh-sess"), std::vector<std::string>{});
  EXPECT_EQ(sp::find_perch_by_session("fresh-sess"), "fresh");
  EXPECT_EQ(sp::resolve_session_perch("fresh-sess"), "fresh");
}

}  // namespace
