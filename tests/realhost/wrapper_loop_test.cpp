// A live agent started as a user starts one, its Psyche answering through the real agent host: a
// message to the Psyche's perch is answered, and the REPLY marker reaches the sender.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "support/agent_host.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = test_support::agent_host;

// The test judges the agent from outside, through the wrapper's log, alice's spool and the
// requests that the scripted model logged, so start, send and stop must run in that order.
TEST(RealHostWrapperLoop, MessageToThePsycheIsAnsweredToItsSender) {
  host::Scene scene;
  // host_env puts scene.bin first on PATH, so a lookup of claude finds this link ahead of any
  // installed one.
  fs::create_symlink(host::host_executable(), scene.bin / "claude");

  nlohmann::json script = nlohmann::json::array({
      {{"text", "ready"}},
      {{"text", "Answering.\n[REPLY]\nhello alice, scout's Psyche here\n[/REPLY]"}},
  });
  host::ModelServer server(scene.dir.path() / "model", script);
  ASSERT_TRUE(server.started());

  test_support::ScopedEnv env;
  scene.host_env(env, server);
  // An inherited value would point the host at a configuration directory outside the scene's HOME.
  env.unset("CLAUDE_CONFIG_DIR");

  test_support::YavRun how;
  how.home = scene.kdt;
  how.cwd = scene.project;
  how.program = host::plugin_dir() / "yav";
  auto started = test_support::run_yav({"live", "start", "scout", "--period", "600"}, how);
  ASSERT_EQ(started.status, 0) << started.err;
  const fs::path log = scene.kdt / "logs" / "psyche-wrapper-scout.log";
  auto log_text = [&] { return test_support::read_file(log).value_or(""); };
  // Polls every 100 ms; the last call of done() counts a condition that came true during the final
  // sleep.
  auto eventually = [](auto done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
  };
  // A zero status from start does not show that the session exists; the log line does, so nothing
  // is sent before it appears.
  ASSERT_TRUE(eventually([&] { return log_text().find("init_session: session ") != std::string::npos; },
                         std::chrono::seconds(240)))
      << log_text();

  how.stdin_text = "are you there?";
  auto sent = test_support::run_yav({"send", "scout-psyche", "alice"}, how);
  ASSERT_EQ(sent.status, 0) << sent.err;

  const fs::path yavery = scene.kdt / "yavery";
  auto replies = [&] { return common::spool::peek_all("alice", yavery).value_or(std::vector<common::spool::SpooledMessage>{}); };
  // Kept in a variable, not asserted here: a failed ASSERT would leave the test before the agent
  // is stopped.
  const bool arrived = eventually([&] { return !replies().empty(); }, std::chrono::seconds(240));
  how.stdin_text.clear();
  auto stopped = test_support::run_yav({"live", "stop", "scout"}, how);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  ASSERT_TRUE(arrived) << log_text();

  auto rows = replies();
  // A reply delivered twice fails here.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "scout-psyche");
  EXPECT_NE(rows[0].body.find("hello alice, scout's Psyche here"), std::string::npos) << rows[0].body;
  EXPECT_NE(log_text().find("[MARKER] REPLY to alice: "), std::string::npos) << log_text();

  // The model saw the message as the wrapper fed it.
  auto turns = server.turns();
  ASSERT_GE(turns.size(), 2u);
  EXPECT_NE(turns.back().dump().find("are you there?"), std::string::npos);
}

}  // namespace
