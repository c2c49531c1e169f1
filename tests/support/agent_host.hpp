#pragma once
// The real agent host, run offline for end-to-end tests: its command line as the build installed
// it (pinned, in <build>/_deps/agent-host), our scripted model server on 127.0.0.1, and one
// headless run of the host with a temporary home and the plugin directory the build assembled.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace test_support::agent_host {

// <build>/_deps/agent-host/node_modules/.bin/claude, installed by the agent_host_install test.
std::filesystem::path host_executable();
// <build>/plugin, assembled by the `plugin` target.
std::filesystem::path plugin_dir();

// Our stand-in for the model API. `script` is a JSON array with one answer per turn of the main
// conversation: {"tool_use": {"name": "Bash", "input": {"command": "..."}}} or {"text": "..."};
// later turns get the text "done", side requests without tools a short text. Or
// {"main": [...], "others": {"MARK": [...]}}: a conversation whose first user message holds MARK
// (a subagent's prompt) is answered from its own array. With "react": {"each": [...], "idle":
// ANSWER} beside "main", the conversation goes on past its array as a model that listens to a
// monitor: each request that brings monitor events gets the answers of "each" (one per turn),
// then "idle" ends the turn; "expired": [...] beside them answers a request that brings the
// host's notice that the watch expired. Every request is logged with its answer. The server ends
// with this object.
class ModelServer {
 public:
  // Starts the server with its files in `dir`; a server that does not listen within a few seconds
  // is a test failure (started() is false then).
  ModelServer(const std::filesystem::path& dir, const nlohmann::json& script);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  bool started() const { return port_ != 0; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // The parsed bodies of the logged requests that carried tools: the main conversation's turns,
  // in arrival order.
  std::vector<nlohmann::json> turns() const;
  // The same, each with when the server had its whole body.
  struct Timed {
    std::chrono::system_clock::time_point at;
    nlohmann::json body;
  };
  std::vector<Timed> timed_turns() const;
  // The last logged turn of the main conversation (or of a subagent's) and what it was answered;
  // nullopt before the first.
  struct Turn {
    nlohmann::json body, answer;
  };
  std::optional<Turn> last_turn() const;
  // How many of the host's notices that a watch expired the main conversation has brought so
  // far; cheap enough to ask often.
  std::size_t expiries() const;

 private:
  std::filesystem::path log_;
  std::optional<platform::process::Child> child_;
  std::uint16_t port_ = 0;
};

// One headless run: `claude -p <prompt> --output-format json --session-id <session_id>
// --plugin-dir <plugin_dir> --allowedTools <allowed_tools>` in `cwd`, with HOME at `home`, the model at the
// server, and `env` on top (KDT_HOME and the like).
struct HostRun {
  std::filesystem::path home;
  std::filesystem::path cwd;
  std::string session_id;
  // Continue the session `session_id` (--resume) instead of starting it (--session-id).
  bool resume = false;
  std::string prompt;
  std::vector<std::pair<std::string, std::string>> env;
  // Loaded with --plugin-dir; empty: only what is installed in `home`.
  std::filesystem::path plugin = plugin_dir();
  // --allowedTools: the tools that run without asking (comma-separated).
  std::string allowed_tools = "Bash";
  // The run is ended (with everything it started) when it takes longer.
  std::chrono::seconds limit{240};
  // "json" (one result object) or "stream-json" (one event a line, the first the session's init).
  std::string output_format = "json";
};

struct HostResult {
  int status = -1;
  std::string out, err;
  bool timed_out = false;
  // The JSON object the host printed (session_id, result, num_turns, is_error); nullopt when the
  // output was no such object.
  std::optional<nlohmann::json> result;
  // With stream-json: each line's object, in order.
  std::vector<nlohmann::json> events;
};

HostResult run_host(const ModelServer& server, const HostRun& run);

// A session as a user works in it: the host's interactive interface on a terminal (script(1)),
// the prompt given as its first message, `run.home` prepared so that no first-run dialog stands
// in the way. The session is ended once the model has had its first request (or at
// `run.limit`); nullopt when there is no script(1) to give it a terminal.
std::optional<HostResult> run_host_interactive(const ModelServer& server, const HostRun& run);

// The rooms of one real-host test in a temporary directory: yav's home (kdt, not created), the
// user's home (user), a project (project) and commands put before PATH (bin).
struct Scene {
  Scene();
  TempDir dir;
  std::filesystem::path kdt, user, project, bin;
  // A headless run in the project as the user, with KDT_HOME at `kdt`.
  HostRun run(const std::string& prompt, const std::string& session_id) const;
  // Points KDT_HOME of this process at `kdt`.
  void home_env(ScopedEnv& env) const;
  // Sets what a wrapper of this process needs to run the host here: KDT_HOME, HOME, the model at
  // `server` with a key of its own, no traffic or update of the host's, and `bin` before PATH.
  void host_env(ScopedEnv& env, const ModelServer& server) const;
};

// The tool result block that answers `tool_use_id` in a recorded turn's messages.
std::optional<nlohmann::json> tool_result(const nlohmann::json& turn, const std::string& tool_use_id);

}  // namespace test_support::agent_host
