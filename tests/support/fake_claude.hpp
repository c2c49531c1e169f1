#pragma once
// A fake agent-host command for tests: the fake_claude program copied under the names a test
// needs ("claude", "ccs") into a directory put first on PATH, a script of its replies, and the
// record of every call it received.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.hpp"

namespace test_support {

// The variables each call records (null when unset).
inline constexpr const char* FAKE_CLAUDE_RECORDED_ENV[] = {
    "YAV_ECHO_COMMUNE", "YAV_SESSION_ID", "YAV_UNDER_WRAPPER", "KDT_WRAPPER_HANDOFF", "YAV", "LIVE", "KDT_HOME",
    "YAV_SKIP_RESUME"};

// One scripted answer.
struct FakeReply {
  std::optional<std::string> result;      // printed as the host's JSON result with this text
  std::optional<std::string> raw_stdout;  // printed as it stands instead
  std::optional<std::string> session_id;  // in the JSON result; default: the --resume/--session-id value
  bool is_error = false;
  std::string stderr_text;
  int exit_code = 0;
  int hang_ms = 0;  // sleeps this long before answering

  static FakeReply answer(std::string text);
  static FakeReply raw(std::string text);                      // raw stdout, e.g. "" for no output
  static FakeReply failure(int exit_code, std::string stderr_text);
  static FakeReply hang();                                     // an hour: only a time limit ends it
};

// One recorded call.
struct FakeCall {
  std::string program;  // the name it was run under, without extension ("claude", "ccs")
  std::vector<std::string> argv;  // without the program
  std::string stdin_text;
  std::filesystem::path cwd;
  std::map<std::string, std::optional<std::string>> env;

  bool has(const std::string& arg) const;
  // The argument after `flag`, when there is one.
  std::optional<std::string> after(const std::string& flag) const;
};

class FakeClaude {
 public:
  // Installs the fake as `claude`; add("ccs") for more names.
  FakeClaude();
  void add(const std::string& name);
  const std::filesystem::path& bin_dir() const { return bin_.path(); }
  const std::filesystem::path& state_dir() const { return state_.path(); }

  // Replies for calls 1, 2, ... in order; later calls get `fallback`.
  void script(const std::vector<FakeReply>& replies, const FakeReply& fallback = FakeReply::answer(""));
  // Every call so far, in order.
  std::vector<FakeCall> calls() const;

  // What a child needs to find the fake: YAV_FAKE_CLAUDE_DIR (put bin_dir() first on PATH too).
  std::vector<std::pair<std::string, std::string>> env() const;
  // Points this process at the fake: PATH with bin_dir() first, YAV_FAKE_CLAUDE_DIR.
  void activate(ScopedEnv& env) const;

 private:
  TempDir bin_, state_;
};

}  // namespace test_support
