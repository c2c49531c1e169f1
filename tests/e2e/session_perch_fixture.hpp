#pragma once
// A temporary home with one perch, alice, that belongs to a session of the agent host: yav run
// as the session's hooks and commands run it, and what its hooks show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "support/run_yav.hpp"
#include "support/shown_messages.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace e2e {

inline const std::string kSession = "6f1c2d3e-4a5b-4c6d-8e7f-901234567890";

class SessionPerchE2E : public test_support::TempHomeTest {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name : {"YAV_UNDER_WRAPPER", "YAV_HANDOFF_CHILD", "YAV_SESSION_ID", "KDT_TRACE"}) env_.unset(name);
    // No manifest of the machine's own agent host may offer a hand-off.
    env_.set("CLAUDE_CONFIG_DIR", common::utf8::from_path(home() / "claude-config"));
    std::filesystem::create_directories(home() / "work");
    auto r = yav({"setup", "alice"}, "", {{"YAV_SESSION_ID", kSession}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  test_support::YavRun how(std::string in = "", Env env = {}) const {
    test_support::YavRun run;
    run.home = home();
    run.cwd = home() / "work";
    run.stdin_text = std::move(in);
    run.env = std::move(env);
    // Only a bound on a hang.
    run.time_limit = test_support::kHangBound;
    return run;
  }
  test_support::YavResult yav(const std::vector<std::string>& args, std::string in = "", Env env = {}) {
    return test_support::run_yav(args, how(std::move(in), std::move(env)));
  }
  // One hook of the session: `name` with the host's input.
  test_support::YavResult hook(const std::string& name = "hook-check") {
    return yav({name}, R"({"session_id":")" + kSession + R"("})");
  }
  // The additional context of a hook's reply; empty for none.
  static std::string context(const test_support::YavResult& r) {
    auto doc = common::json::parse(r.out);
    if (!doc) return "";
    return doc->value["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }
  // Runs the hook until it shows nothing more (each run a tool call of the session).
  void hooks_until_quiet(test_support::ShownMessages& shown) {
    for (int i = 0; i < 50; ++i) {
      test_support::YavResult r = hook();
      ASSERT_EQ(r.status, 0) << r.err;
      if (r.out.empty()) return;
      shown.add_hook_context(context(r));
    }
    ADD_FAILURE() << "the hooks never ran dry";
  }

  // Every row of alice's spool, delivered or not, in the order they were stored.
  std::vector<common::spool::SpooledMessage> stored_rows() const {
    std::vector<common::spool::SpooledMessage> out;
    auto db = common::spool::open_spool("alice", common::yavery::yavery_dir());
    EXPECT_TRUE(db) << db.error();
    if (!db) return out;
    auto select = db->prepare("SELECT id, from_id, body FROM messages ORDER BY id");
    EXPECT_TRUE(select) << select.error();
    while (select && select->step().value_or(false)) {
      common::spool::SpooledMessage row;
      row.id = select->column_int64(0).value_or(0);
      row.from_id = select->column_text(1).value_or("");
      row.body = select->column_text(2).value_or("");
      out.push_back(std::move(row));
    }
    return out;
  }
  std::size_t stored_copies(const std::string& body) const {
    const auto rows = stored_rows();
    return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.body == body; }));
  }

  // How a message may have reached the model besides the rows of the spool.
  enum class Frames {
    Stored,     // only through rows: a monitored poll stores each frame before its line
    MayPrint,   // a poll off the monitor prints a frame as it comes, unstored
  };
  enum class Order { Sent, Any };
  // Each of `sent` was shown whole as often as the spool holds it, and at least once; with
  // Frames::MayPrint once more where its line was printed from its frame. A message is stored
  // twice where its sender's wait for the acknowledgement ran out before the poll gave it: the
  // sender then stores a copy of its own, and the message comes twice, as the README allows, but
  // never not at all. Nothing else was shown and, with Order::Sent, the first showings keep the
  // order sent.
  void expect_shown_as_stored(const test_support::ShownMessages& shown, const std::vector<std::string>& sent,
                              Frames frames = Frames::Stored, Order order = Order::Sent) const {
    EXPECT_EQ(shown.faults(), std::vector<std::string>{});
    // Heads and sizes: a failure need not print bodies of 40 KB.
    auto brief = [](const std::string& t) { return t.substr(0, 24) + "... (" + std::to_string(t.size()) + " bytes)"; };
    std::vector<std::string> first;
    std::vector<std::size_t> times(sent.size(), 0);
    for (const auto& m : shown.messages()) {
      auto at = std::find(sent.begin(), sent.end(), m.text);
      if (at == sent.end()) {
        ADD_FAILURE() << "shown, never sent: " << brief(m.text);
        continue;
      }
      if (times[at - sent.begin()]++ == 0) first.push_back(brief(m.text));
    }
    std::vector<std::string> expected;
    for (const auto& body : sent) expected.push_back(brief(body));
    if (order == Order::Any) {
      std::sort(first.begin(), first.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(first, expected) << "each message shown";
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(brief(sent[i]));
      const std::size_t copies = stored_copies(sent[i]);
      if (frames == Frames::Stored) {
        EXPECT_GE(copies, 1u) << "never stored";
        EXPECT_EQ(times[i], copies) << "a stored copy shown other than once";
      } else {
        EXPECT_GE(times[i], std::max<std::size_t>(copies, 1)) << "a stored copy never shown";
        EXPECT_LE(times[i], copies + 1) << "shown more often than stored and printed";
      }
    }
  }
};

}  // namespace e2e
