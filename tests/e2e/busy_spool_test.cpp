// A perch's spool held by another process: its hooks give up after a brief wait, long before a
// send would, and lose nothing; and a poll whose reader stops reading holds no lock that its
// perch's sends and hooks would wait for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"
#include "support/run_yav.hpp"
#include "support/shown_messages.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "e2e/session_perch_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using common::sqlite::Database;
using test_support::YavResult;

class BusySpoolE2E : public e2e::SessionPerchE2E {
 protected:
  fs::path spool_file() const { return common::yavery::yavery_dir() / "alice" / "spool.db"; }
  std::int64_t pending() { return common::spool::pending_count("alice", common::yavery::yavery_dir()).value_or(-1); }
};

TEST_F(BusySpoolE2E, AHookGivesUpOnAHeldSpoolAndTheMessageWaitsForTheNext) {
  struct Holder {
    const char* name;
    std::function<common::sqlite::Result<void>(Database&)> hold;
  } holders[] = {
      {"a write transaction", [](Database& d) { return d.exec("BEGIN IMMEDIATE"); }},
      {"an exclusive-mode reader",
       [](Database& d) {
         if (auto r = d.exec("PRAGMA locking_mode=EXCLUSIVE"); !r) return r;
         return d.exec("SELECT COUNT(*) FROM messages");
       }},
      {"an exclusive-mode writer",
       [](Database& d) {
         if (auto r = d.exec("PRAGMA locking_mode=EXCLUSIVE"); !r) return r;
         return d.exec("BEGIN IMMEDIATE; UPDATE messages SET ttl_seconds = 0 WHERE id = 0; COMMIT");
       }},
  };
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    ASSERT_EQ(yav({"send", "alice", "bob"}, std::string("held back by ") + holder.name).status, 0);
    {
      auto held = Database::open(spool_file());
      ASSERT_TRUE(held);
      auto r = holder.hold(*held);
      ASSERT_TRUE(r) << r.error();
      for (const char* name : {"hook-check", "hook-prompt"}) {
        SCOPED_TRACE(name);
        // The session waits for its hook, which waits for the spool only briefly (how long is no
        // matter for a test: a loaded machine, or wine, can make a process's start alone take
        // seconds) and then goes on without it.
        YavResult r = hook(name);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // Not the lock's error after the busy timeout: a busy spool is no fault of the session's.
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(common::spool::has_messages_marker("alice", common::yavery::yavery_dir()));
      }
    }
    EXPECT_EQ(pending(), 1);
    EXPECT_NE(context(hook("hook-check")).find(std::string("held back by ") + holder.name), std::string::npos);
    EXPECT_EQ(pending(), 0);
  }
}

// The poll's output is a pipe that nobody reads: it blocks in a print while other processes send
// to its perch and run its hooks. Each copy stored is shown once, by the poll or by a hook.
TEST_F(BusySpoolE2E, APollBlockedOnItsOutputBlocksNoSendAndNoHook) {
  std::vector<std::string> bigs;
  for (int k = 1; k <= 2; ++k) {
    std::string body;
    for (int i = 0; i < 4000; ++i) body += fmt::format("big{}-{:06d}\n", k, i);
    body.pop_back();
    ASSERT_EQ(yav({"send", "alice", "bob"}, body).status, 0);
    bigs.push_back(std::move(body));
  }
  auto options = test_support::yav_run_options(how());
  // Started, and its output left unread until the end.
  auto poll = platform::process::start_captured(test_support::sibling_executable("yav"), {"poll", "alice"}, options);
  ASSERT_TRUE(poll) << poll.error();
  // Stuck in a print: a row is claimed and stays so.
  auto claimed = [&] {
    auto db = common::spool::open_spool("alice", common::yavery::yavery_dir());
    if (!db) return false;
    auto q = db->prepare("SELECT COUNT(*) FROM message_claims");
    return q && q->step().value_or(false) && q->column_int64(0).value_or(0) > 0;
  };
  ASSERT_TRUE(test_support::eventually(claimed));

  YavResult sent = yav({"send", "alice", "dave"}, "direct");
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_FALSE(sent.timed_out);
  test_support::ShownMessages shown;
  YavResult hooked = hook("hook-check");
  EXPECT_EQ(hooked.status, 0);
  EXPECT_FALSE(hooked.timed_out);
  shown.add_hook_context(context(hooked));

  fs::remove(common::yavery::ready_file("alice"));
  platform::process::Captured out = poll->wait();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  shown.add_poll_output(out.out);
  test_support::write_file(common::yavery::ready_file("alice"), "");  // online again, for its hooks
  // What the poll had not begun the hooks show, in their pieces (a small pipe, as on Windows,
  // holds the poll up on the first message already).
  hooks_until_quiet(shown);
  // What comes while its line is stuck the poll stores.
  expect_shown_as_stored(shown, {bigs[0], bigs[1], "direct"}, Frames::Stored, Order::Any);
  EXPECT_EQ(pending(), 0);
}

}  // namespace
