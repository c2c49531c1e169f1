/*
 * Runs the real agent host against a scripted model on the local machine and gives tests back what
 * each side saw. A ModelServer starts a node process that announces its port in one file and logs
 * requests in another; the run functions point the host at that port, and the turn readers parse
 * the log afresh on each call. The server must therefore be listening before an environment is
 * built from it. Both run functions pair a blocking wait with a watchdog thread that ends a host
 * which would otherwise hang the test. Scene supplies the separate directories that keep a run
 * away from the user's own home.
 */
#include "support/agent_host.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "support/os_probe.hpp"
#include "support/temp_home.hpp"

namespace test_support::agent_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef YAV_AGENT_HOST_DIR
// One check covers three macros: a build that defines YAV_AGENT_HOST_DIR has to define the other
// two as well, or this file does not compile.
#define YAV_AGENT_HOST_DIR ""
#define YAV_PLUGIN_DIR ""
#define YAV_MODEL_SERVER_SCRIPT ""
#endif

fs::path host_executable() { return fs::path(YAV_AGENT_HOST_DIR) / "node_modules" / ".bin" / "claude"; }

fs::path plugin_dir() { return fs::path(YAV_PLUGIN_DIR); }

// A failed start is recorded as a test failure and leaves port_ at 0 while construction still
// completes, which is why tests assert started() straight afterwards.
ModelServer::ModelServer(const fs::path& dir, const nlohmann::json& script) {
  fs::create_directories(dir);
  fs::path script_file = dir / "model-script.json";
  fs::path port_file = dir / "model-port";
  log_ = dir / "model-requests.jsonl";
  write_file(script_file, script.dump());
  auto node = platform::process::find_executable("node");
  if (!node) {
    ADD_FAILURE() << "node is not on PATH";
    return;
  }
  auto child = platform::process::start_captured(
      *node, {YAV_MODEL_SERVER_SCRIPT, common::utf8::from_path(script_file), common::utf8::from_path(log_),
              common::utf8::from_path(port_file)});
  if (!child) {
    ADD_FAILURE() << "model server did not start: " << child.error();
    return;
  }
  child_.emplace(std::move(*child));
  // While the port file is missing, 500 polls 20 ms apart give node about ten seconds. A file that
  // cannot be read counts as port 0 and keeps the loop going.
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    std::error_code ec;
    if (fs::exists(port_file, ec)) port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file).value_or("0")));
    else std::this_thread::sleep_for(20ms);
  }
  if (port_ == 0) ADD_FAILURE() << "model server did not listen";
}

ModelServer::~ModelServer() {
  // child_ is empty when node was not found or did not start.
  if (child_) child_->terminate();
}

std::string ModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

// A logged line as a turn: a request that carried tools, and its answer; nullopt for others.
std::optional<ModelServer::Turn> turn_of(const std::string& line) {
  // With exceptions off, a malformed line, such as one still being written, comes back as
  // discarded and is skipped.
  auto entry = nlohmann::json::parse(line, nullptr, false);
  if (entry.is_discarded() || !entry.is_object() || !entry.contains("body") || !entry["body"].is_string())
    return std::nullopt;
  // The logged body is itself JSON text inside a string, hence the second parse.
  auto body = nlohmann::json::parse(entry["body"].get<std::string>(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  // Requests without tools are dropped, so turns()[0] is the first request that offered tools,
  // whatever else the host sent before it.
  if (!body.contains("tools") || !body["tools"].is_array() || body["tools"].empty()) return std::nullopt;
  return ModelServer::Turn{std::move(body), entry.value("answer", nlohmann::json())};
}

std::chrono::system_clock::time_point at_of(const std::string& line) {
  auto entry = nlohmann::json::parse(line, nullptr, false);
  // The field holds milliseconds since the clock's epoch; a line without it gets the epoch itself.
  const std::int64_t ms = entry.is_object() ? entry.value("at", std::int64_t{0}) : 0;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace

std::vector<nlohmann::json> ModelServer::turns() const {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  // No log yet means no request yet, which is an empty list and not an error; the interactive
  // watchdog relies on this while it polls.
  if (!fs::exists(log_, ec)) return out;
  std::istringstream lines(read_file(log_).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (auto turn = turn_of(line)) out.push_back(std::move(turn->body));
  }
  return out;
}

std::vector<ModelServer::Timed> ModelServer::timed_turns() const {
  std::vector<Timed> out;
  std::error_code ec;
  if (!fs::exists(log_, ec)) return out;
  std::istringstream lines(read_file(log_).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (auto turn = turn_of(line)) out.push_back({at_of(line), std::move(turn->body)});
  }
  return out;
}

std::optional<ModelServer::Turn> ModelServer::last_turn() const {
  std::error_code ec;
  if (!fs::exists(log_, ec)) return std::nullopt;
  std::string text = read_file(log_).value_or("");
  // From the end: only the last complete line that is a turn is parsed.
  std::size_t end = text.size();
  // Walks back line by line, with end just past the current line. For "a\nb\n", end goes from 4 to
  // 3 past the empty tail, then "b" is tried at 2..3, then "a" at 0..1.
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    if (start < end) {
      if (auto turn = turn_of(text.substr(start, end - start))) return turn;
    }
    // Steps onto the newline before this line; at start 0 it ends the loop, since start - 1 would
    // wrap round.
    end = start == 0 ? 0 : start - 1;
  }
  return std::nullopt;
}

std::size_t ModelServer::expiries() const {
  // The suffix is added to a copy of the path, so log_ stays as it is and the name becomes
  // model-requests.jsonl.expiries.
  auto text = read_file(fs::path(log_) += ".expiries");
  // Digits only: a missing or empty file, or even a trailing newline, counts as 0, and stoull
  // never meets a sign or a letter.
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<std::size_t>(std::stoull(*text));
}

namespace {

// The environment of the host run offline: HOME, the model at `server` with a key of its own,
// and no traffic or update of the host's.
platform::process::EnvList offline_env(const ModelServer& server, const fs::path& home) {
  // The key has to match the one that prepare_interactive_home approves, or the interactive host
  // would ask about it.
  return {
      {"HOME", common::utf8::from_path(home)},
      {"ANTHROPIC_BASE_URL", server.base_url()},
      {"ANTHROPIC_API_KEY", "offline-test-key"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
  };
}

// Waits for `child` while `watchdog` watches it, then tells the watchdog (by `done`, under
// `mutex`) that the child has ended and joins it.
platform::process::Captured wait_watched(platform::process::Child& child, std::thread& watchdog, std::mutex& mutex,
                                         std::condition_variable& done_cv, bool& done) {
  platform::process::Captured captured = child.wait();
  {
    // Setting done under the mutex keeps the wake-up from falling between the watchdog's check and
    // its wait. The join then makes its write to timed_out visible and ends its use of the
    // caller's locals.
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_one();
  watchdog.join();
  return captured;
}

// Leaves timed_out alone, because the watchdog may already have set it.
void take_captured(HostResult& result, platform::process::Captured&& captured) {
  result.status = captured.exit_code;
  result.out = std::move(captured.out);
  result.err = std::move(captured.err);
}

}  // namespace

HostResult run_host(const ModelServer& server, const HostRun& run) {
  platform::process::RunOptions options;
  options.cwd = run.cwd;
  options.env = offline_env(server, run.home);
  for (const auto& kv : run.env) options.env.push_back(kv);
  HostResult result;
  // The same id serves both cases: --session-id creates a session under it, --resume continues
  // that session.
  std::vector<std::string> args = {"-p", run.prompt, "--output-format", run.output_format,
                                   run.resume ? "--resume" : "--session-id", run.session_id, "--allowedTools", run.allowed_tools};
  // In print mode the host accepts stream-json only together with --verbose.
  if (run.output_format == "stream-json") args.push_back("--verbose");
  if (!run.plugin.empty()) {
    args.push_back("--plugin-dir");
    args.push_back(common::utf8::from_path(run.plugin));
  }
  auto child = platform::process::start_captured(host_executable(), args, options);
  if (!child) {
    ADD_FAILURE() << "agent host did not start: " << child.error();
    return result;
  }
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // False means the limit passed with the child still running; terminating it is what lets the
    // blocked wait return.
    if (!done_cv.wait_for(lock, run.limit, [&] { return done; })) {
      result.timed_out = true;
      child->terminate();
    }
  });
  take_captured(result, wait_watched(*child, watchdog, mutex, done_cv, done));
  // Output that is one JSON object fills result. Several stream-json lines do not parse as a
  // whole, so result stays empty and they are found in events.
  auto parsed = nlohmann::json::parse(result.out, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) result.result = std::move(parsed);
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.is_object()) result.events.push_back(std::move(event));
  }
  return result;
}

namespace {

// The host's first-run dialogs (theme, onboarding, trust of the folder, the API key) answered in
// the user's ~/.claude.json, keeping what the host wrote there already.
void prepare_interactive_home(const fs::path& home, const fs::path& cwd) {
  const fs::path file = home / ".claude.json";
  nlohmann::json config = nlohmann::json::object();
  // A missing or unparsable file starts from an empty object; otherwise only the keys set below
  // change.
  if (auto text = read_file(file)) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) config = std::move(parsed);
  }
  config["hasCompletedOnboarding"] = true;
  config["theme"] = "dark";
  config["customApiKeyResponses"] = {{"approved", {"offline-test-key"}}, {"rejected", nlohmann::json::array()}};
  config["projects"][common::utf8::from_path(cwd)]["hasTrustDialogAccepted"] = true;
  config["projects"][common::utf8::from_path(cwd)]["hasCompletedProjectOnboarding"] = true;
  write_file(file, config.dump());
}

// `text` quoted for the shell that script(1) runs the command in.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
    // quote and reopens: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

// Returns nullopt only when script(1) is not installed, which tests turn into a skip; a failed
// start is a recorded failure with a default result.
std::optional<HostResult> run_host_interactive(const ModelServer& server, const HostRun& run) {
  auto script = platform::process::find_executable("script");
  if (!script) return std::nullopt;
  prepare_interactive_home(run.home, run.cwd);
  // exec: the host itself is script's child, and can be asked to end as a user's terminal would.
  std::string command = "exec " + shell_quoted(common::utf8::from_path(host_executable())) + " " + shell_quoted(run.prompt) +
                        (run.resume ? " --resume " : " --session-id ") + shell_quoted(run.session_id);
  if (!run.plugin.empty()) command += " --plugin-dir " + shell_quoted(common::utf8::from_path(run.plugin));
  platform::process::RunOptions options;
  options.cwd = run.cwd;
  options.env = offline_env(server, run.home);
  options.env.emplace_back("TERM", "xterm-256color");
  for (const auto& kv : run.env) options.env.push_back(kv);
  // -e passes on the host's exit status and -f flushes output as it comes; the typescript goes to
  // /dev/null because the output is captured here anyway.
  auto child = platform::process::start_captured(*script, {"-qfec", command, "/dev/null"}, options);
  HostResult result;
  if (!child) {
    ADD_FAILURE() << "script(1) did not start: " << child.error();
    return result;
  }
  // The interactive host never ends by itself: it waits for the user's next message.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + run.limit;
    std::unique_lock lock(mutex);
    // Ends in one of three ways: the host exited by itself (done), its first turn was logged, or
    // the limit passed without one. Only the last sets timed_out, and the last two both go on to
    // stop the host.
    while (!done) {
      if (!server.turns().empty()) break;
      if (std::chrono::steady_clock::now() >= until) {
        result.timed_out = true;
        break;
      }
      // Releases the mutex while it waits, so wait_watched can set done; an early wake-up only
      // repeats the checks.
      done_cv.wait_for(lock, 200ms);
    }
    if (done) return;
    // Asked to end, the host takes its hooks and helpers with it; script then ends too. Only a
    // host that does not end is killed, with script.
    if (auto table = platform::process::snapshot()) {
      // Thanks to exec, script's direct child is the host and not a shell in between.
      for (const auto& entry : *table)
        if (entry.ppid == child->pid()) request_stop(entry.pid);
    }
    if (!done_cv.wait_for(lock, 60s, [&] { return done; })) child->terminate();
  });
  take_captured(result, wait_watched(*child, watchdog, mutex, done_cv, done));
  return result;
}

std::optional<nlohmann::json> tool_result(const nlohmann::json& turn, const std::string& tool_use_id) {
  for (const auto& message : turn["messages"]) {
    // Content may be a plain string, which holds no blocks; tool results are found only in the
    // array form.
    if (!message["content"].is_array()) continue;
    for (const auto& block : message["content"]) {
      if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == tool_use_id) return block;
    }
  }
  return std::nullopt;
}

// dir has to be declared ahead of the paths built from it. The kdt directory is not created here,
// unlike the other three.
Scene::Scene()
    : kdt(dir.path() / "kdt"), user(dir.path() / "user"), project(dir.path() / "project"), bin(dir.path() / "bin") {
  for (const auto& d : {user, project, bin}) std::filesystem::create_directories(d);
}

HostRun Scene::run(const std::string& prompt, const std::string& session_id) const {
  HostRun r;
  r.home = user;
  r.cwd = project;
  r.session_id = session_id;
  r.prompt = prompt;
  // Only KDT_HOME is set here; the run functions add HOME and the model's address.
  r.env = {{"KDT_HOME", common::utf8::from_path(kdt)}};
  return r;
}

void Scene::home_env(ScopedEnv& env) const { env.set("KDT_HOME", common::utf8::from_path(kdt)); }

// Changes this process's own environment through env, for code that starts the host indirectly.
// The server's port is read now, so it must already be listening.
void Scene::host_env(ScopedEnv& env, const ModelServer& server) const {
  home_env(env);
  for (const auto& [name, value] : offline_env(server, user)) env.set(name, value);
  env.set("PATH", common::utf8::from_path(bin) + ":" + platform::env::get("PATH").value_or(""));
}

}  // namespace test_support::agent_host
