// A stand-in for the agent host's command line: records each call and answers from a script.
// YAV_FAKE_CLAUDE_DIR names its directory: script.json holds {"replies": [...], "default": {...}};
// call N (from 1) answers with replies[N-1], else with default. Each call is recorded in
// calls/<N>/call.json before it answers, so even a call that hangs and is ended shows.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "support/fake_claude.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string read_stdin() {
  std::string in;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
  return in;
}

void write_all(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The first match wins, and a flag that is the last word has no value: for x --resume s1 the
// result is s1, for x --resume it is empty.
std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  platform::console::init_stdio();
  auto args = platform::console::utf8_args(argc, argv).value_or(std::vector<std::string>{});
  auto dir_text = platform::env::get("YAV_FAKE_CLAUDE_DIR");
  // Without the directory there is nowhere to record the call, so it ends with a status of its
  // own.
  if (!dir_text) {
    write_all(stderr, "fake claude: YAV_FAKE_CLAUDE_DIR is not set\n");
    return 90;
  }
  fs::path dir = common::utf8::to_path(*dir_text);
  // Input is read to its end before a number is claimed, so a caller that keeps stdin open leaves
  // no record.
  std::string input = read_stdin();

  // Claim the next call number; creating a directory is atomic even between parallel calls.
  fs::create_directories(dir / "calls");
  // create_directory returns false for a directory that exists, so with 1 and 2 present this call
  // takes 3. The numbering starts again only when calls is cleared.
  std::size_t n = 1;
  while (!fs::create_directory(dir / "calls" / std::to_string(n))) ++n;

  ordered_json record;
  record["argv"] = ordered_json::array();
  for (std::size_t i = 1; i < args.size(); ++i) record["argv"].push_back(args[i]);
  record["stdin"] = input;
  record["cwd"] = common::utf8::from_path(fs::current_path());
  record["program"] = args.empty() ? "" : common::utf8::from_path(common::utf8::to_path(args[0]).stem());
  ordered_json env = ordered_json::object();
  for (const char* name : test_support::FAKE_CLAUDE_RECORDED_ENV) {
    auto value = platform::env::get(name);
    // An unset variable is recorded as null instead of being left out, so a test can tell it from
    // an empty one.
    env[name] = value ? ordered_json(*value) : ordered_json(nullptr);
  }
  record["env"] = env;
  fs::path call_dir = dir / "calls" / std::to_string(n);
  {
    std::ofstream out(call_dir / "call.json.tmp", std::ios::binary);
    // The replace handler writes U+FFFD for bytes that are not UTF-8; the default handler would
    // throw and lose the record.
    out << record.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  }
  // The final name appears once the file is complete, so a test watching for call.json never reads
  // part of it.
  fs::rename(call_dir / "call.json.tmp", call_dir / "call.json");

  // With no script.json this stays an empty object, and the call answers with an empty result.
  ordered_json script = ordered_json::object();
  if (std::ifstream in(dir / "script.json", std::ios::binary); in) script = ordered_json::parse(in, nullptr, false);
  ordered_json reply = script.value("default", ordered_json{{"result", ""}});
  // n counts from 1: with two replies, call 2 takes index 1 and call 3 falls back to the default.
  if (auto it = script.find("replies"); it != script.end() && it->is_array() && n <= it->size()) reply = (*it)[n - 1];

  if (auto ms = reply.value("hang_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  write_all(stderr, reply.value("stderr", std::string()));
  // A stdout key is printed as it stands and wins over result; a reply with neither prints nothing
  // there.
  if (reply.contains("stdout")) {
    write_all(stdout, reply.value("stdout", std::string()));
  } else if (reply.contains("result")) {
    std::string session = reply.value("session_id", std::string());
    // The reply's own id comes first, then the session being resumed, then the one the caller
    // chose.
    if (session.empty()) session = arg_after(args, "--resume");
    if (session.empty()) session = arg_after(args, "--session-id");
    ordered_json out{{"type", "result"},
                     {"is_error", reply.value("is_error", false)},
                     {"num_turns", 1},
                     {"result", reply.value("result", std::string())},
                     {"session_id", session}};
    write_all(stdout, out.dump() + "\n");
  }
  return reply.value("exit", 0);
}
