// Spooled messages reach the model of a real agent-host session through our plugin's hooks.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "support/agent_host.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = test_support::agent_host;
using common::types::InfoJson;
using common::types::PerchState;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The ready listener perch "agent" of `session`, in the home KDT_HOME names.
void write_agent_perch(const std::string& session) {
  fs::path perch = common::yavery::yavery_dir() / "agent";
  test_support::write_file(perch / "info.json",
                           InfoJson::make("agent", "listen", 1, session, PerchState::Listener, std::nullopt, std::nullopt)
                               .to_json());
  test_support::write_file(perch / "ready", "");
}

TEST(RealHost, SpooledMessagesReachTheModelThroughThePromptAndToolHooks) {
  host::Scene scene;
  test_support::ScopedEnv env;
  scene.home_env(env);
  const std::string session = "5f0c7e2a-9b1d-4e8f-a3c6-7d2e1b9f4a05";
  write_agent_perch(session);
  // Waiting before the prompt: the prompt hook brings it.
  ASSERT_TRUE(common::spool::spool_message("agent", "alice", "first note, waiting before the prompt",
                                           common::yavery::yavery_dir()));

  // Sent during the turn by the first tool call: the hook before the second tool call brings it.
  std::string yav = common::utf8::from_path(host::plugin_dir() / "yav");
  nlohmann::json script = nlohmann::json::array({
      {{"tool_use",
        {{"name", "Bash"},
         {"input",
          {{"command", "printf 'second note, sent in the turn' | '" + yav + "' send agent bob --deferred && echo spooled"},
           {"description", "send a note"}}}}}},
      {{"tool_use", {{"name", "Bash"}, {"input", {{"command", "echo checked"}, {"description", "check"}}}}}},
      {{"text", "all done"}},
  });
  host::ModelServer server(scene.dir.path() / "model", script);
  ASSERT_TRUE(server.started());

  host::HostRun run = scene.run("Run the tools.", session);
  host::HostResult result = host::run_host(server, run);
  ASSERT_FALSE(result.timed_out) << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  ASSERT_TRUE(result.result) << result.out;
  EXPECT_EQ((*result.result)["is_error"], false) << result.out;
  EXPECT_EQ((*result.result)["result"], "all done");

  auto turns = server.turns();
  ASSERT_EQ(turns.size(), 3u);
  const std::string first = R"(<yav_message from=\"alice\" priority=\"high\">first note, waiting before the prompt</yav_message>)";
  const std::string second = R"(<yav_message from=\"bob\" priority=\"high\">second note, sent in the turn</yav_message>)";
  std::string t0 = turns[0].dump(), t1 = turns[1].dump(), t2 = turns[2].dump();
  EXPECT_NE(t0.find("UserPromptSubmit hook additional context: <yav_messages>\\n" + first), std::string::npos) << t0;
  EXPECT_EQ(t1.find(second), std::string::npos);
  EXPECT_NE(t2.find("PreToolUse:Bash hook additional context: <yav_messages>\\n" + second), std::string::npos) << t2;
  // Each came once; the history of the last turn holds both blocks and no other (the session
  // start's who-am-I block names the tag too, in a sentence).
  EXPECT_EQ(count(t2, "<yav_messages>\\n"), 2u);
  EXPECT_EQ(count(t2, first), 1u);

  // The hooks did not fail the tool calls.
  for (auto [id, out] : {std::pair{"toolu_0", "spooled"}, std::pair{"toolu_1", "checked"}}) {
    SCOPED_TRACE(id);
    auto block = host::tool_result(turns[2], id);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block).value("is_error", false), false);
    EXPECT_NE((*block)["content"].dump().find(out), std::string::npos) << (*block).dump();
  }
  auto left = common::spool::peek_all("agent", common::yavery::yavery_dir());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// A subagent's tool calls run the same hooks, for the main session's id: the message sent while
// the subagent works waits for the main agent, and reaches its next request once.
TEST(RealHost, AMessageSentWhileASubagentRunsReachesOnlyTheMainAgent) {
  host::Scene scene;
  test_support::ScopedEnv env;
  scene.home_env(env);
  const std::string session = "c2d8e4a1-5f3b-4c9d-8e7a-1b6f0d2c3e94";
  write_agent_perch(session);

  std::string yav = common::utf8::from_path(host::plugin_dir() / "yav");
  auto bash = [](const std::string& command) {
    return nlohmann::json{{"tool_use", {{"name", "Bash"}, {"input", {{"command", command}, {"description", "run"}}}}}};
  };
  nlohmann::json script = {
      {"main",
       nlohmann::json::array({
           {{"tool_use",
             {{"name", "Agent"},
              {"input",
               {{"description", "side task"},
                {"prompt", "SUBAGENT-TASK: run the two commands."},
                {"subagent_type", "general-purpose"},
                {"run_in_background", false}}}}}},
           bash("echo main-after"),
           {{"text", "all done"}},
       })},
      {"others",
       {{"SUBAGENT-TASK",
         nlohmann::json::array({
             bash("printf 'while the subagent runs' | '" + yav + "' send agent bob --deferred && echo spooled"),
             bash("echo sub-second"),
             {{"text", "sub done"}},
         })}}},
  };
  host::ModelServer server(scene.dir.path() / "model", script);
  ASSERT_TRUE(server.started());
  host::HostRun run = scene.run("Delegate the side task.", session);
  host::HostResult result = host::run_host(server, run);
  ASSERT_FALSE(result.timed_out) << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  const std::string line = R"(<yav_message from=\"bob\" priority=\"high\">while the subagent runs</yav_message>)";
  std::vector<std::string> main_turns, sub_turns;
  for (const auto& turn : server.turns()) {
    std::string text = turn.dump();
    std::string first_user = turn["messages"][0].dump();
    (first_user.find("SUBAGENT-TASK") != std::string::npos ? sub_turns : main_turns).push_back(text);
  }
  ASSERT_EQ(sub_turns.size(), 3u) << "the subagent ran both commands";
  ASSERT_EQ(main_turns.size(), 3u);
  EXPECT_NE(sub_turns[1].find("spooled"), std::string::npos) << sub_turns[1];
  for (const auto& text : sub_turns) EXPECT_EQ(text.find("<yav_message "), std::string::npos) << text;
  // Not yet when the subagent's answer comes back (no tool call of the main agent in between);
  // then at the main agent's next tool call, once.
  EXPECT_EQ(main_turns[1].find(line), std::string::npos) << main_turns[1];
  EXPECT_EQ(count(main_turns[2], line), 1u) << main_turns[2];
  auto left = common::spool::peek_all("agent", common::yavery::yavery_dir());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// A session's model runs the host again from its Bash tool (`claude -p ...`): the nested run
// inherits the session's environment, YAV_SESSION_ID included, and is a process below the
// session's host. A message waiting for the session reaches neither the nested run's prompt nor
// its tool calls, and its hooks take over no perch of the session: the session's next tool call
// brings the message, once.
TEST(RealHost, ANestedRunOfTheHostSeesNoneOfTheSessionsMessages) {
  host::Scene scene;
  test_support::ScopedEnv env;
  scene.home_env(env);
  const std::string session = "7a2e4c6b-1d3f-4e5a-9b8c-0d2f4a6c8e13";
  const std::string yav = common::utf8::from_path(host::plugin_dir() / "yav");
  const std::string nested = "'" + common::utf8::from_path(host::host_executable()) +
                             "' -p 'NESTED-RUN: run one command.' --output-format json --allowedTools Bash "
                             "--plugin-dir '" + common::utf8::from_path(host::plugin_dir()) + "'";
  auto bash = [](const std::string& command) {
    return nlohmann::json{{"tool_use", {{"name", "Bash"}, {"input", {{"command", command}, {"description", "run"}}}}}};
  };
  nlohmann::json script = {
      {"main",
       nlohmann::json::array({
           // The perch records this session and its host; the message waits while the nested run
           // runs, with no hook of the session's in between.
           bash("'" + yav + "' setup alice >/dev/null && printf 'for the session itself' | '" + yav +
                "' send alice bob --deferred && echo spooled && " + nested + "; echo nested-status=$?"),
           bash("echo session-after"),
           {{"text", "all done"}},
       })},
      {"others",
       {{"NESTED-RUN",
         nlohmann::json::array({
             bash("echo nested-ran; '" + yav + "' whoami; echo whoami-status=$?"),
             {{"text", "nested done"}},
         })}}},
  };
  host::ModelServer server(scene.dir.path() / "model", script);
  ASSERT_TRUE(server.started());
  host::HostResult result = host::run_host(server, scene.run("Run the host again.", session));
  ASSERT_FALSE(result.timed_out) << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  const std::string line = R"(<yav_message from=\"bob\" priority=\"high\">for the session itself</yav_message>)";
  std::vector<std::string> main_turns, nested_turns;
  for (const auto& turn : server.turns()) {
    std::string text = turn.dump();
    (turn["messages"][0].dump().find("NESTED-RUN") != std::string::npos ? nested_turns : main_turns).push_back(text);
  }
  ASSERT_EQ(nested_turns.size(), 2u) << "the nested run ran its command";
  ASSERT_EQ(main_turns.size(), 3u);
  EXPECT_NE(main_turns[1].find("spooled"), std::string::npos) << main_turns[1];
  EXPECT_NE(main_turns[1].find("nested done"), std::string::npos) << main_turns[1];
  EXPECT_NE(nested_turns[1].find("nested-ran"), std::string::npos) << nested_turns[1];
  for (const auto& text : nested_turns) EXPECT_EQ(text.find("<yav_message "), std::string::npos) << text;
  // The nested run's host is not the session's: the parent-process fallback gave it nothing either.
  EXPECT_NE(nested_turns[1].find("whoami-status=1"), std::string::npos) << nested_turns[1];
  auto info = common::types::read_info("alice");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, session);
  EXPECT_EQ(main_turns[1].find(line), std::string::npos) << main_turns[1];
  EXPECT_EQ(count(main_turns[2], line), 1u) << main_turns[2];
  auto left = common::spool::peek_all("alice", common::yavery::yavery_dir());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// Every text in a recorded request, in order.
void texts_of(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) out.push_back(value.get<std::string>());
  else if (value.is_array() || value.is_object())
    for (const auto& item : value) texts_of(item, out);
}

// A message of 100 KB waiting before the prompt reaches the model whole, one piece with the prompt
// and one with each tool call after it, its marker at the end included.
TEST(RealHost, AHundredKilobyteMessageReachesTheModelWholeInPieces) {
  host::Scene scene;
  test_support::ScopedEnv env;
  scene.home_env(env);
  const std::string session = "9e3b6d1f-2a4c-4f8e-b7d5-3c1a0e6f9b27";
  write_agent_perch(session);
  std::string body = "HEAD ";
  for (int i = 0; body.size() < 100000; ++i) body += "line " + std::to_string(i) + " caf\xC3\xA9 \xE2\x82\xAC <&>\n";
  body += "END-MARKER-5c2e";
  ASSERT_TRUE(common::spool::spool_message("agent", "alice", body, common::yavery::yavery_dir()));

  // About sixteen pieces (the entities make this text a third longer in a block); tool calls to spare.
  nlohmann::json script = nlohmann::json::array();
  for (int i = 0; i < 24; ++i)
    script.push_back({{"tool_use", {{"name", "Bash"}, {"input", {{"command", "true"}, {"description", "next"}}}}}});
  script.push_back({{"text", "all read"}});
  host::ModelServer server(scene.dir.path() / "model", script);
  ASSERT_TRUE(server.started());
  host::HostResult result = host::run_host(server, scene.run("Read your messages.", session));
  ASSERT_FALSE(result.timed_out) << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  auto turns = server.turns();
  ASSERT_EQ(turns.size(), 25u);

  // The last request holds the whole conversation: each piece once, by where it stands.
  std::vector<std::string> texts;
  texts_of(turns.back(), texts);
  std::map<std::size_t, std::string> pieces;
  const std::regex tag(R"re(<yav_message from="alice" priority="high" id="\d+" offset="(\d+)" left="\d+">)re");
  for (const auto& text : texts) {
    for (std::sregex_iterator it(text.begin(), text.end(), tag), end; it != end; ++it) {
      std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0));
      std::size_t close = text.find("</yav_message>", open);
      ASSERT_NE(close, std::string::npos) << "a piece reached the model cut";
      std::string bytes;
      for (std::size_t i = open; i < close;) {
        if (text.compare(i, 5, "&amp;") == 0) bytes += '&', i += 5;
        else if (text.compare(i, 4, "&lt;") == 0) bytes += '<', i += 4;
        else if (text.compare(i, 4, "&gt;") == 0) bytes += '>', i += 4;
        else bytes += text[i++];
      }
      auto [at, fresh] = pieces.emplace(std::stoul((*it)[1]), bytes);
      EXPECT_TRUE(fresh || at->second == bytes);
    }
  }
  std::string got;
  for (const auto& [offset, bytes] : pieces) {
    EXPECT_EQ(offset, got.size()) << "a piece is missing before offset " << offset;
    got += bytes;
  }
  EXPECT_GT(pieces.size(), 9u);
  EXPECT_TRUE(got.ends_with("END-MARKER-5c2e")) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
  EXPECT_TRUE(got == body) << "the pieces do not make up the message";
  auto left = common::spool::peek_all("agent", common::yavery::yavery_dir());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
