// A real agent-host session that loads the packaged plugin: the SessionStart hook exports the
// variables to the session's shell and its context reaches the model; a headless run is asked
// nothing, a user's session is offered the picker and the primer; a resumed session is told
// which perch it is, whatever host process its perch was set up under.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/agent_host.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = test_support::agent_host;
using common::types::InfoJson;
using common::types::PerchState;

// The text of the tool result that answers `tool_use_id`.
std::string tool_output(const nlohmann::json& turn, const std::string& tool_use_id) {
  auto block = host::tool_result(turn, tool_use_id);
  return block ? (*block)["content"].dump() : std::string();
}

TEST(RealHost, SessionStartExportsTheVariablesAndAResumedSessionLearnsItsPerch) {
  host::Scene scene;
  test_support::ScopedEnv env;
  scene.home_env(env);
  const std::string session = "3c9a1f4e-7b2d-4a6e-8f0c-5d1e9b7a2c64";

  // Fresh start: the first tool call's shell shows what the hook exported.
  nlohmann::json script = nlohmann::json::array({
      {{"tool_use",
        {{"name", "Bash"},
         {"input", {{"command", "echo \"yav=[$YAV] live=[$LIVE] sid=[$YAV_SESSION_ID]\""}, {"description", "env"}}}}}},
      {{"text", "fresh done"}},
  });
  host::HostRun run = scene.run("Show the variables.", session);
  {
    host::ModelServer server(scene.dir.path() / "model1", script);
    ASSERT_TRUE(server.started());
    host::HostResult result = host::run_host(server, run);
    ASSERT_FALSE(result.timed_out) << result.err;
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ASSERT_TRUE(result.result) << result.out;
    EXPECT_EQ((*result.result)["result"], "fresh done");

    auto turns = server.turns();
    ASSERT_EQ(turns.size(), 2u);
    std::string yav = common::utf8::from_path(host::plugin_dir() / "yav");
    std::string shown = tool_output(turns[1], "toolu_0");
    EXPECT_NE(shown.find("yav=[" + yav + "] live=[" + yav + " live] sid=[" + session + "]"), std::string::npos)
        << shown;
    // A -p run has nobody to answer a question: no proposal, no primer, and the one offer of the
    // primer is left for a user's session.
    std::string first = turns[0].dump();
    EXPECT_EQ(first.find("<kdt-live-auto-pick>"), std::string::npos) << first;
    EXPECT_EQ(first.find("<kdt-primer>"), std::string::npos) << first;
    EXPECT_FALSE(fs::exists(scene.kdt / "primer-offered"));
  }

  // A perch of this session, set up under another host process (here: this test process, alive),
  // with a live listener (this process).
  fs::path perch = common::yavery::yavery_dir() / "agent";
  test_support::write_file(perch / "info.json", InfoJson::make("agent", "listen", platform::process::current_pid(),
                                                               session, PerchState::Listener,
                                                               platform::process::current_pid(), std::nullopt)
                                                    .to_json());
  test_support::write_file(perch / "ready", "");
  // Held as the perch's running poll holds it: only then does its recorded process count as its poll.
  auto poll_lock = platform::file_lock::acquire_exclusive(perch / ".poll-lock");
  ASSERT_TRUE(poll_lock) << poll_lock.error();

  run.resume = true;
  run.prompt = "Who am I?";
  host::ModelServer server(scene.dir.path() / "model2", nlohmann::json::array());
  ASSERT_TRUE(server.started());
  host::HostResult result = host::run_host(server, run);
  ASSERT_FALSE(result.timed_out) << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  auto turns = server.turns();
  ASSERT_FALSE(turns.empty());
  std::string first = turns[0].dump();
  EXPECT_NE(first.find(R"(<yav-active-perch id=\"agent\" live=\"false\">\nYou have an active yav listener running as \"agent\".)"),
            std::string::npos)
      << first;
  // Resumed, not fresh: no proposal.
  EXPECT_EQ(first.find("<kdt-live-auto-pick>", first.find("Who am I?")), std::string::npos);
}

// A user's fresh start: the session-start hook's context, the picker's proposal and the one-time
// primer, reaches the first request of the interactive host.
TEST(RealHost, AUsersSessionIsOfferedThePickerAndThePrimer) {
  host::Scene scene;
  host::ModelServer server(scene.dir.path() / "model", nlohmann::json::array({{{"text", "hello"}}}));
  ASSERT_TRUE(server.started());
  host::HostRun run = scene.run("Hello.", "9a4c2e1f-6b3d-4f8a-b2c7-1e5d9f0a3b68");
  auto result = host::run_host_interactive(server, run);
  if (!result) GTEST_SKIP() << "no script(1) to give the host a terminal";
  ASSERT_FALSE(result->timed_out) << result->out;
  auto turns = server.turns();
  ASSERT_FALSE(turns.empty()) << result->out;
  std::string first = turns[0].dump();
  EXPECT_NE(first.find("<kdt-live-auto-pick>"), std::string::npos) << first;
  EXPECT_NE(first.find(R"(\"kind\":\"prompt-new\")"), std::string::npos) << first;
  EXPECT_NE(first.find("<kdt-primer>"), std::string::npos) << first;
  EXPECT_TRUE(fs::exists(scene.kdt / "primer-offered"));
}

// Installed through a marketplace from a git repository, the plugin lands in the host's cache as
// one version directory with the executable directly inside: the layout the version switch works
// on, and the executable that the session's shell runs.
TEST(RealHost, AnInstalledPluginRunsFromTheHostsCacheVersionDirectory) {
  host::Scene scene;
  fs::path market = scene.dir.path() / "market", repo = scene.dir.path() / "kdt-repo";
  fs::copy(host::plugin_dir(), repo, fs::copy_options::recursive);
  test_support::write_file(market / ".claude-plugin" / "marketplace.json",
                           R"({"name":"morvik","owner":{"name":"test"},"plugins":[{"name":"kdt","source":)"
                           R"({"source":"url","url":"file://)" + common::utf8::from_path(repo) + R"("}}]})");
  auto git = platform::process::find_executable("git");
  if (!git) GTEST_SKIP() << "no git to serve the plugin from";
  platform::process::RunOptions options;
  options.cwd = repo;
  // A machine without a git identity: the README's steps give the commit its own.
  options.env = {{"HOME", common::utf8::from_path(scene.user)},
                 {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                 {"DISABLE_AUTOUPDATER", "1"},
                 {"GIT_CONFIG_NOSYSTEM", "1"}};
  options.env_remove = {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"};
  options.time_limit = std::chrono::seconds(120);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q"}, std::vector<std::string>{"add", "-A"},
        std::vector<std::string>{"-c", "user.name=kdt", "-c", "user.email=kdt@localhost", "commit", "-qm", "kdt"}}) {
    auto ran = platform::process::run_captured(*git, args, options);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  }
  options.cwd = scene.project;
  for (std::vector<std::string> args : {std::vector<std::string>{"plugin", "marketplace", "add", common::utf8::from_path(market)},
                                        std::vector<std::string>{"plugin", "install", "kdt@morvik"}}) {
    auto ran = platform::process::run_captured(host::host_executable(), args, options);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  }
  fs::path installed = scene.user / ".claude" / "plugins" / "cache" / "morvik" / "kdt" / YAV_VERSION / "yav";
  ASSERT_TRUE(fs::exists(installed));

  nlohmann::json script = nlohmann::json::array({
      {{"tool_use", {{"name", "Bash"}, {"input", {{"command", "echo \"yav=[$YAV]\""}, {"description", "env"}}}}}},
      {{"text", "done"}},
  });
  host::ModelServer server(scene.dir.path() / "model", script);
  ASSERT_TRUE(server.started());
  host::HostRun run = scene.run("Show the variable.", "7d3e9a1b-2c4f-4b8d-a6e0-9f1c2b3d4e5a");
  run.plugin.clear();
  host::HostResult result = host::run_host(server, run);
  ASSERT_FALSE(result.timed_out) << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  auto turns = server.turns();
  ASSERT_EQ(turns.size(), 2u);
  std::string shown = tool_output(turns[1], "toolu_0");
  EXPECT_NE(shown.find("yav=[" + common::utf8::from_path(installed) + "]"), std::string::npos) << shown;
}

}  // namespace
