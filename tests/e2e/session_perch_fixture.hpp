#pragma once
// A temporary home with one perch, alice, that belongs to a session of the agent host: yav run
// as the session's hooks and commands run it, and what its hooks show.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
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
};

}  // namespace e2e
