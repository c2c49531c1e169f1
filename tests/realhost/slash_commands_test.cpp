// The slash commands that the system's own texts name (the primer, the who-am-I blocks, the
// picker) exist in a real agent-host session that loads the plugin, and one run headless reaches
// the model as its file says.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "support/agent_host.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = test_support::agent_host;

using Fixture = host::Scene;

TEST(RealHostSlashCommands, EveryNameTheTextsUseIsASlashCommandOfTheSession) {
  Fixture f;
  host::ModelServer server(f.dir.path() / "model", nlohmann::json::array({{{"text", "hi"}}}));
  ASSERT_TRUE(server.started());
  host::HostRun run = f.run("Hello.", "6e2a9c4d-1b7f-4a3e-8d5c-2f0b9e1a7c36");
  run.output_format = "stream-json";
  host::HostResult result = host::run_host(server, run);
  ASSERT_FALSE(result.timed_out) << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  auto init = std::find_if(result.events.begin(), result.events.end(),
                           [](const nlohmann::json& e) { return e.value("subtype", "") == "init"; });
  ASSERT_NE(init, result.events.end()) << result.out;
  std::vector<std::string> commands = (*init)["slash_commands"].get<std::vector<std::string>>();
  // The primer's, the who-am-I blocks' and the picker's names.
  for (const char* name : {"kdt:live", "kdt:commune", "kdt:list-agents", "kdt:send", "kdt:signoff", "kdt:force-stop",
                           "kdt:listen"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(commands.begin(), commands.end(), name), commands.end()) << (*init)["slash_commands"].dump();
  }
}

TEST(RealHostSlashCommands, ACommandRunHeadlessReachesTheModelAsItsFileSays) {
  Fixture f;
  struct Row {
    const char* name;
    std::string prompt;
    std::string expected;  // a piece of the skill's text as the model gets it
  } rows[] = {
      // The short form the primer uses, with the arguments put in.
      {"short form", "/send bob lunch at noon?",
       "Send a message to another session. Arguments: `bob lunch at noon?` (the target's id, then the message)."},
      {"namespaced form", "/kdt:list-agents", "1. Run `$YAV list` (online perches; with `--all` offline ones too)."},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host::ModelServer server(f.dir.path() / ("model" + std::to_string(n)), nlohmann::json::array({{{"text", "ok"}}}));
    ASSERT_TRUE(server.started());
    const std::string session = "1d5f3b7a-9c2e-4f6d-8b0a-3e7c1f9d5b2" + std::to_string(n++);
    host::HostResult result = host::run_host(server, f.run(row.prompt, session));
    ASSERT_FALSE(result.timed_out) << result.err;
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    auto turns = server.turns();
    ASSERT_FALSE(turns.empty());
    const std::string first = turns[0].dump();
    EXPECT_NE(first.find(row.expected), std::string::npos) << first;
    EXPECT_EQ(first.find("no command with that name"), std::string::npos) << first;
  }
}

}  // namespace
