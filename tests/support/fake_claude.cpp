#include "support/fake_claude.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "support/run_yav.hpp"

namespace test_support {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

FakeReply FakeReply::answer(std::string text) {
  FakeReply r;
  r.result = std::move(text);
  return r;
}

FakeReply FakeReply::raw(std::string text) {
  FakeReply r;
  r.raw_stdout = std::move(text);
  return r;
}

FakeReply FakeReply::failure(int exit_code, std::string stderr_text) {
  FakeReply r;
  r.exit_code = exit_code;
  r.stderr_text = std::move(stderr_text);
  r.raw_stdout = "";
  return r;
}

FakeReply FakeReply::hang() {
  FakeReply r = answer("too late");
  r.hang_ms = 3600 * 1000;
  return r;
}

bool FakeCall::has(const std::string& arg) const { return std::find(argv.begin(), argv.end(), arg) != argv.end(); }

std::optional<std::string> FakeCall::after(const std::string& flag) const {
  // The bound leaves out the last argument, which has nothing after it: with argv {"-p", "hi",
  // "--resume"}, "-p" gives "hi" and "--resume" gives nullopt.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return std::nullopt;
}

FakeClaude::FakeClaude() { add("claude"); }

void FakeClaude::add(const std::string& name) {
  fs::path source = sibling_executable("fake_claude");
  fs::path target = bin_.path() / common::utf8::to_path(name);
  target += source.extension();
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

namespace {

// Writes a field when it differs from its default. The optionals are tested for presence, so an
// empty raw_stdout is still written, while an empty stderr_text is not.
ordered_json to_json(const FakeReply& r) {
  ordered_json j = ordered_json::object();
  if (r.result) j["result"] = *r.result;
  if (r.raw_stdout) j["stdout"] = *r.raw_stdout;
  if (r.session_id) j["session_id"] = *r.session_id;
  if (r.is_error) j["is_error"] = true;
  if (!r.stderr_text.empty()) j["stderr"] = r.stderr_text;
  if (r.exit_code != 0) j["exit"] = r.exit_code;
  if (r.hang_ms != 0) j["hang_ms"] = r.hang_ms;
  return j;
}

}  // namespace

void FakeClaude::script(const std::vector<FakeReply>& replies, const FakeReply& fallback) {
  ordered_json j;
  j["replies"] = ordered_json::array();
  for (const auto& r : replies) j["replies"].push_back(to_json(r));
  j["default"] = to_json(fallback);
  write_file(state_.path() / "script.json", j.dump(2));
}

std::vector<FakeCall> FakeClaude::calls() const {
  std::vector<FakeCall> out;
  // The first number without a record ends the list: with records 1, 2 and 4 the result holds two
  // calls.
  for (std::size_t n = 1;; ++n) {
    auto text = read_file(state_.path() / "calls" / std::to_string(n) / "call.json");
    if (!text) break;
    auto j = ordered_json::parse(*text, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "fake claude call " << n << " left an unreadable record";
      break;
    }
    FakeCall call;
    call.program = j.value("program", std::string());
    for (const auto& a : j["argv"]) call.argv.push_back(a.get<std::string>());
    call.stdin_text = j.value("stdin", std::string());
    call.cwd = common::utf8::to_path(j.value("cwd", std::string()));
    // Null becomes nullopt, so a test can tell an unset variable from one set to an empty text.
    for (const auto& [k, v] : j["env"].items())
      call.env[k] = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> FakeClaude::env() const {
  return {{"YAV_FAKE_CLAUDE_DIR", common::utf8::from_path(state_.path())}};
}

void FakeClaude::activate(ScopedEnv& env) const {
  const char sep = windows_binaries() ? ';' : ':';
  // The old PATH stays behind bin_dir(), so other commands are still found.
  env.set("PATH", common::utf8::from_path(bin_dir()) + sep + platform::env::get("PATH").value_or(""));
  for (const auto& [k, v] : this->env()) env.set(k, v);
}

}  // namespace test_support
