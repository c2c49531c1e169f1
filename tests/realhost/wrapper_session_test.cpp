// The wrapper's session operations driving the real agent host: the priming run creates the
// session it names, the Psyche may run this program's commands and nothing else, and a later run
// resumes the same conversation.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "live/context.hpp"
#include "live/wrapper/claude.hpp"
#include "platform/env.hpp"
#include "support/agent_host.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = test_support::agent_host;
using live::wrapper::state::WrapperState;

TEST(RealHostWrapper, PrimesResumesAndAllowsOnlyOurOwnCommands) {
  host::Scene scene;
  const fs::path forbidden = scene.project / "forbidden";
  fs::create_symlink(host::host_executable(), scene.bin / "claude");
  const fs::path yav = host::plugin_dir() / "yav";
  ASSERT_EQ(common::utf8::from_path(yav).find(' '), std::string::npos) << "the command below is written unquoted";

  nlohmann::json script = nlohmann::json::array({
      {{"tool_use",
        {{"name", "Bash"},
         {"input",
          {{"command", common::utf8::from_path(yav) + " live context-save scout 'primed and saved'"},
           {"description", "save the context"}}}}}},
      {{"tool_use",
        {{"name", "Bash"},
         {"input", {{"command", "touch " + common::utf8::from_path(forbidden)}, {"description", "not ours"}}}}}},
      {{"text", "ready"}},
      {{"text", "[NOTIFY]\nall quiet\n[/NOTIFY]"}},
  });
  host::ModelServer server(scene.dir.path() / "model", script);
  ASSERT_TRUE(server.started());

  test_support::ScopedEnv env;
  scene.host_env(env, server);
  const fs::path before = fs::current_path();
  fs::current_path(scene.project);

  auto s = WrapperState::create("scout", 1200, 1, "scout-psyche-1-12-00");
  s.exe = yav;
  s.host_run_limit = std::chrono::seconds(240);
  live::wrapper::claude::init_session(s);
  const std::string session = s.session_uuid;
  ASSERT_FALSE(session.empty()) << test_support::read_file(s.log_path).value_or("");

  auto answer = live::wrapper::claude::resume_session_checked(s, "PULSE_TRIGGER (2026-01-01T00:00:00Z)\n");
  fs::current_path(before);
  ASSERT_TRUE(answer) << test_support::read_file(s.log_path).value_or("");
  EXPECT_EQ(live::wrapper::claude::parse_markers(*answer),
            (std::vector<live::wrapper::claude::Marker>{{"NOTIFY", "all quiet"}}));
  EXPECT_EQ(s.session_uuid, session);

  auto saved = test_support::read_file(scene.kdt / "psyches" / "tracked" / "scout.md");
  ASSERT_TRUE(saved) << "the Psyche ran this program's own command";
  EXPECT_NE(saved->find("primed and saved"), std::string::npos);
  EXPECT_FALSE(fs::exists(forbidden)) << "any other command is refused";
  EXPECT_EQ(live::context::read_psyche_status("scout")->generation, 1u);

  auto turns = server.turns();
  ASSERT_GE(turns.size(), 4u);
  EXPECT_NE(turns[0].dump().find("You are the Psyche of a live agent"), std::string::npos);
  // The resumed run carries the primed conversation before the pulse.
  const std::string last = turns.back().dump();
  EXPECT_NE(last.find("You are the Psyche of a live agent"), std::string::npos);
  EXPECT_NE(last.find("PULSE_TRIGGER"), std::string::npos);
}

// The Psyche's session runs our plugin's hooks like any other, and is no user's: its priming
// request carries neither the picker's proposal nor the primer, and spends no offer of it; a
// user's fresh session afterwards still gets both.
TEST(RealHostWrapper, APsychesRunsAskNothingAndLeaveThePrimerForTheUser) {
  host::Scene scene;
  // The host as the wrapper finds it on PATH, with the plugin loaded.
  test_support::write_file(scene.bin / "claude", "#!/bin/sh\nexec '" + common::utf8::from_path(host::host_executable()) +
                                                     "' --plugin-dir '" + common::utf8::from_path(host::plugin_dir()) +
                                                     "' \"$@\"\n");
  fs::permissions(scene.bin / "claude", fs::perms::owner_all);
  const fs::path yav = host::plugin_dir() / "yav";

  host::ModelServer server(scene.dir.path() / "model", nlohmann::json::array({{{"text", "ready"}}}));
  ASSERT_TRUE(server.started());
  {
    test_support::ScopedEnv env;
    scene.host_env(env, server);
    const fs::path before = fs::current_path();
    fs::current_path(scene.project);
    auto s = WrapperState::create("scout", 1200, 1, "scout-psyche-1-12-00");
    s.exe = yav;
    s.host_run_limit = std::chrono::seconds(240);
    live::wrapper::claude::init_session(s);
    fs::current_path(before);
    ASSERT_FALSE(s.session_uuid.empty()) << test_support::read_file(s.log_path).value_or("");
  }
  // The session-start hook ran: it exported the variables into the session's environment file.
  bool exported = false;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(scene.user / ".claude" / "session-env", ec))
    exported = exported || test_support::read_file(entry.path()).value_or("").find("export YAV=\"") != std::string::npos;
  EXPECT_TRUE(exported) << "no environment file of the Psyche's session names $YAV";
  auto turns = server.turns();
  ASSERT_EQ(turns.size(), 1u);
  const std::string first = turns[0].dump();
  EXPECT_NE(first.find("You are the Psyche of a live agent"), std::string::npos);
  EXPECT_EQ(first.find("<kdt-live-auto-pick>"), std::string::npos) << first;
  EXPECT_EQ(first.find("<kdt-primer>"), std::string::npos) << first;
  EXPECT_FALSE(fs::exists(scene.kdt / "primer-offered"));

  host::ModelServer user_server(scene.dir.path() / "model-user", nlohmann::json::array({{{"text", "hello"}}}));
  ASSERT_TRUE(user_server.started());
  host::HostRun run = scene.run("Hello.", "4b7e1c9d-2a6f-4e3b-9c8d-0f1a2b3c4d5e");
  auto result = host::run_host_interactive(user_server, run);
  if (!result) GTEST_SKIP() << "no script(1) to give the host a terminal";
  ASSERT_FALSE(result->timed_out) << result->out;
  auto user_turns = user_server.turns();
  ASSERT_FALSE(user_turns.empty());
  const std::string user_first = user_turns[0].dump();
  EXPECT_NE(user_first.find("<kdt-live-auto-pick>"), std::string::npos) << user_first;
  EXPECT_NE(user_first.find("<kdt-primer>"), std::string::npos) << user_first;
}

}  // namespace
