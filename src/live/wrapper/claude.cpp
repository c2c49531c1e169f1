/*
 * Drives the Psyche's session through separate runs of the host command line, feeding each message
 * on standard input and reading a JSON result back. What ties the runs together is the session
 * uuid in WrapperState: init_session creates it and later runs resume it. init_session replaces
 * uuid, generation and name only after a priming run that passed every check, so a failed one
 * leaves the earlier session in use. Answers are passed on only when the host names the expected
 * session. Recovery climbs from a repeated run to the fallback binary and then to a fresh session.
 */
#include "live/wrapper/claude.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"
#include "live/start.hpp"
#include "live/wrapper/host.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace live::wrapper::claude {

namespace fs = std::filesystem;

namespace {

// Variables of the wrapper's own environment that must not reach the Psyche's session: Self's
// session id would make the Psyche's hooks act for Self's perch, and the markers of the inner
// poll, the hand-off and the echo run would change what the Psyche's own commands do.
constexpr std::array<const char*, 4> kWithheldEnv = {"YAV_SESSION_ID", "YAV_UNDER_WRAPPER", "YAV_ECHO_COMMUNE",
                                                     "KDT_WRAPPER_HANDOFF"};

// An empty line counts as blank, and so does the lone carriage return that a CRLF blank line
// leaves.
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Drops whole blank lines at both ends but keeps the indentation of the first text line: two line
// breaks after "  hi" and one before it leave "  hi".
std::string trim_blank_lines(std::string_view s) {
  for (std::size_t nl; (nl = s.find('\n')) != std::string_view::npos && blank(s.substr(0, nl));) s.remove_prefix(nl + 1);
  for (std::size_t nl; (nl = s.rfind('\n')) != std::string_view::npos && blank(s.substr(nl + 1));) {
    s = s.substr(0, nl);
    if (s.ends_with('\r')) s.remove_suffix(1);  // the rest of a CRLF line end
  }
  // With no line break left the loops stop, so a single line of spaces is caught here.
  if (blank(s)) return "";
  return std::string(s);
}

// What one host run gave.
struct HostRun {
  // Stays true for a run that timed out or printed too much, so it says nothing about success.
  bool started = false;
  bool timed_out = false;
  // -1 means there is no usable exit code: the run did not start or hit the time limit.
  int exit_code = -1;
  std::optional<std::string> result;  // the JSON result's `result`, when it parsed
  std::optional<std::string> session_id;
  bool is_error = false;
};

// The host prints one JSON object; anything it printed before it (a warning line) is skipped.
void read_result(std::string_view out, HostRun& run) {
  // Any JSON object counts as parsed, even one without the wanted fields; a field that is missing
  // or of another type leaves its member as it was.
  auto try_parse = [&](std::string_view text) {
    auto doc = common::json::parse(text);
    if (!doc || !doc->value.is_object()) return false;
    const auto& v = doc->value;
    if (auto r = v.find("result"); r != v.end() && r->is_string()) run.result = r->get<std::string>();
    if (auto id = v.find("session_id"); id != v.end() && id->is_string()) run.session_id = id->get<std::string>();
    if (auto e = v.find("is_error"); e != v.end() && e->is_boolean()) run.is_error = e->get<bool>();
    return true;
  };
  const std::string clean = common::utf8::sanitize(out);
  // The whole output is tried first because an object may span several lines; only then is the
  // last line tried alone.
  if (try_parse(clean)) return;
  std::string_view rest = clean;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  const std::size_t nl = rest.rfind('\n');
  // Without a line break the last line is the whole text, which has failed already.
  if (nl != std::string_view::npos) try_parse(rest.substr(nl + 1));
}

// Failures come back in the HostRun and the log, not as an error. Where the run is cut short,
// result and session_id stay unset, so the callers' session check fails.
HostRun run_host(state::WrapperState& s, std::string_view op, const std::vector<std::string>& args,
                 std::string_view input) {
  HostRun run;
  s.log(fmt::format("[PSYCHE] {} run: {} session={} input {} bytes", op, s.cli_binary,
                    s.session_uuid.empty() ? "-" : s.session_uuid, input.size()));
  auto program = host::find(s.cli_binary);
  // Set anew on every run, so it follows the binary in use and a host that appears or vanishes
  // later.
  s.host_missing = !program;
  if (!program) {
    s.log(fmt::format("[PSYCHE] {} not found on PATH", s.cli_binary));
    return run;
  }
  platform::process::RunOptions options;
  options.stdin_text = std::string(input);
  options.time_limit = s.host_run_limit;
  options.output_limit = s.host_output_limit;
  options.env_remove.assign(kWithheldEnv.begin(), kWithheldEnv.end());
  // The Psyche's session is no user's: its session-start hook offers no picker and no primer.
  options.env = {{"YAV_SKIP_RESUME", "1"}};
  auto captured = platform::process::run_captured(*program, args, options);
  if (!captured) {
    s.log(fmt::format("[PSYCHE] {} could not start: {}", s.cli_binary, captured.error()));
    return run;
  }
  run.started = true;
  run.timed_out = captured->timed_out;
  run.exit_code = captured->timed_out ? -1 : captured->exit_code;
  if (captured->timed_out) {
    s.log(fmt::format("[PSYCHE] {} run ended by the time limit ({} ms)", s.cli_binary, s.host_run_limit.count()));
    return run;
  }
  // Cut-off output is not parsed; the exit code may still be 0 here, so callers must also look at
  // session_id.
  if (captured->over_limit) {
    s.log(fmt::format("[PSYCHE] {} printed more than {} bytes; the run counts as failed", s.cli_binary,
                      s.host_output_limit));
    return run;
  }
  if (run.exit_code != 0)
    s.log(fmt::format("[PSYCHE] {} exited code={} (stderr {} bytes)", s.cli_binary, run.exit_code,
                      captured->err.size()));
  // Parsed even after a non-zero exit, since the output may still hold a result or an error flag.
  read_result(captured->out, run);
  if (!run.result && !run.session_id)
    s.log(fmt::format("[PSYCHE] no JSON result ({} bytes of output)", captured->out.size()));
  return run;
}

// The answer of a run for session `uuid`, when it is one worth passing on.
std::optional<std::string> answer_of(const state::WrapperState& s, const HostRun& run, std::string_view uuid) {
  // The exit code is not looked at: a result for the right session is passed on even when the host
  // exited non-zero.
  if (!run.started || run.timed_out || !run.result) return std::nullopt;
  // A missing session id differs from uuid too, and is logged as "-".
  if (run.session_id != std::optional<std::string>(std::string(uuid))) {
    s.log(fmt::format("[PSYCHE] answer came from session {} instead of {}; ignored",
                      run.session_id.value_or("-"), uuid));
    return std::nullopt;
  }
  if (run.is_error) {
    s.log(fmt::format("[PSYCHE] host reported an error ({} chars)", run.result->size()));
    return std::nullopt;
  }
  if (run.result->empty()) {
    s.log("[PSYCHE] empty answer");
    return std::nullopt;
  }
  s.log(fmt::format("[PSYCHE] answer {} chars", run.result->size()));
  return run.result;
}

std::string forward_slash(const fs::path& p) { return common::yavery::to_forward_slash(p); }

}  // namespace

// Returns the markers in text order, without nesting: a NOTIFY opening inside a closed REPLY is
// part of the REPLY's text, because the search goes on after the closing.
std::vector<Marker> parse_markers(std::string_view answer) {
  static constexpr std::array<std::string_view, 2> kTypes = {"REPLY", "NOTIFY"};
  std::vector<Marker> out;
  std::size_t pos = 0;
  for (;;) {
    // The earliest opening of either type from here.
    std::size_t best = std::string_view::npos;
    std::string_view type;
    for (auto t : kTypes) {
      std::size_t at = answer.find(fmt::format("[{}]", t), pos);
      // npos is the largest value, so a type that is not found cannot win.
      if (at < best) best = at, type = t;
    }
    if (best == std::string_view::npos) break;
    // The 2 is for the brackets: a "[REPLY]" at 0 has its body at 5 + 2 = 7.
    const std::size_t body = best + type.size() + 2;
    const std::string closing = fmt::format("[/{}]", type);
    const std::size_t end = answer.find(closing, body);
    if (end == std::string_view::npos) {
      // Only the opening is skipped, so "[REPLY]x[NOTIFY]y[/NOTIFY]" still gives the NOTIFY with
      // "y".
      pos = body;  // an opening without its closing is no marker
      continue;
    }
    out.push_back({std::string(type), trim_blank_lines(answer.substr(body, end - body))});
    pos = end + closing.size();
  }
  return out;
}

// Builds a random (version 4) UUID in lower-case text; four 32-bit draws fill the 16 bytes.
std::string new_session_uuid() {
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::uint32_t r = rd();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::string allowed_tools(const fs::path& exe) {
  // Prefix rules: the command as the Psyche writes it through the exported variables, or by path.
  const std::string path = forward_slash(exe);
  // The quoted path form matches what priming_message says $LIVE stands for; both use the path
  // with forward slashes, so change them together.
  return fmt::format("Bash($LIVE:*),Bash($YAV:*),Bash(\"$LIVE\":*),Bash(\"$YAV\":*),Bash({}:*),Bash(\"{}\":*)", path, path);
}

// We choose the session id ourselves, which lets init_session check that the answer belongs to the
// session it asked for.
std::vector<std::string> init_args(std::string_view uuid, const fs::path& exe) {
  return {"-p", "--session-id", std::string(uuid), "--output-format", "json", "--allowedTools", allowed_tools(exe)};
}

// Must name a session that init_args created; the tool rules are given again on each run.
std::vector<std::string> resume_args(std::string_view uuid, const fs::path& exe) {
  return {"-p", "--resume", std::string(uuid), "--output-format", "json", "--allowedTools", allowed_tools(exe)};
}

// Joins the instructions, the identity block and the stored context. The line end checks keep each
// block's tags on lines of their own.
std::string priming_message(const state::WrapperState& s, std::uint32_t gen, std::string_view session_name,
                            const std::optional<std::string>& stored_context) {
  std::string text(psyche_instructions());
  if (!text.ends_with('\n')) text += '\n';
  text += fmt::format(
      "\n[PASSIVE_CONTEXT kind=\"IDENTITY\"]\nSELF_ID: {}\nYour perch: {}\nGeneration: {}\nSession name: {}\n"
      "$LIVE stands for: \"{}\" live\n[/PASSIVE_CONTEXT]\n",
      s.self_id, s.psyche_id, gen, session_name, forward_slash(s.exe));
  // An empty stored context is treated like a missing one, so the block is present in either case.
  if (stored_context && !stored_context->empty()) {
    text += fmt::format("\n[PASSIVE_CONTEXT kind=\"STORED_CONTEXT\"]\n{}", *stored_context);
    if (!stored_context->ends_with('\n')) text += '\n';
    text += "[/PASSIVE_CONTEXT]\n";
  } else {
    text += "\n[PASSIVE_CONTEXT kind=\"STORED_CONTEXT\"]\n(no stored context yet)\n[/PASSIVE_CONTEXT]\n";
  }
  return text;
}

// Returns nothing: callers tell failure by a session_uuid that is still empty, or unchanged when
// there was one.
void init_session(state::WrapperState& s) {
  const std::string uuid = new_session_uuid();
  // A new generation: past every one the status record has seen, and never below ours. The start
  // chose ours by the same rule, so a first session runs under the name the start printed.
  const std::uint32_t gen = std::max(live::start::next_generation(s.self_id), std::max(s.gen, 1u));
  const auto now = common::time::now_secs();
  // With a record at 4 and our gen 5 the result is 5 and the name stays; once the record says 5,
  // the next session gets 6 and a new name with the current time.
  const std::string name =
      gen == s.gen ? s.session_name : live::start::session_name(s.self_id, gen, platform::clock::to_local(now));

  s.log(fmt::format("init_session: priming fresh session {} gen={} name={}", uuid, gen, name));
  const std::string priming = priming_message(s, gen, name, live::context::download_payload(s.self_id));
  HostRun run = run_host(s, "init", init_args(uuid, s.exe), priming);
  // All of these must hold, the echoed id included: later runs resume by uuid, so a session under
  // another id could not be found again.
  const bool up = run.started && !run.timed_out && run.exit_code == 0 && !run.is_error &&
                  run.session_id == std::optional<std::string>(uuid);
  if (!up) {
    if (run.started && !run.timed_out && run.session_id && *run.session_id != uuid)
      s.log(fmt::format("[PSYCHE] priming answered for session {} instead of {}", *run.session_id, uuid));
    s.log(fmt::format("init_session: priming failed; keeping session {}", s.session_uuid.empty() ? "-" : s.session_uuid));
    return;
  }
  // The switch happens only from here on. The status record and the commit below may fail without
  // undoing it, as the session is already up.
  s.session_uuid = uuid;
  s.gen = gen;
  s.session_name = name;
  if (auto w = live::context::write_psyche_status(s.self_id, {gen, name, common::time::format_timestamp()}); !w)
    s.log(fmt::format("init_session: status record not written: {}", w.error()));
  if (auto versioned = live::context::git_commit_context(common::yavery::psyche_dir(), s.self_id); !versioned)
    s.log(fmt::format("init_session: context not versioned: {}", versioned.error()));
  s.log(fmt::format("init_session: session {} up (gen={})", uuid, gen));
}

// Gives the answer, if any, and the exit code, which is -1 when no session could be started.
std::pair<std::optional<std::string>, int> resume_session_with_exit(state::WrapperState& s, std::string_view message) {
  // Cleared first so that the early return below does not leave the value of an earlier run.
  s.last_run_ok = false;
  if (s.session_uuid.empty()) {
    s.log("[PSYCHE] no session yet: starting one before feeding");
    init_session(s);
    if (s.session_uuid.empty()) return {std::nullopt, -1};
  }
  const std::string input = std::string(message) + s.compose_passive_context();
  HostRun run = run_host(s, "resume", resume_args(s.session_uuid, s.exe), input);
  // Unlike the returned answer this needs exit code 0, and it accepts an empty result: no answer
  // with last_run_ok true is a run that worked but had nothing to say.
  s.last_run_ok = run.started && !run.timed_out && run.exit_code == 0 && run.result && !run.is_error &&
                  run.session_id == std::optional<std::string>(s.session_uuid);
  return {answer_of(s, run, s.session_uuid), run.exit_code};
}

std::optional<std::string> resume_session_checked(state::WrapperState& s, std::string_view message) {
  return resume_session_with_exit(s, message).first;
}

// Does not start a session when there is none, and sends the message without the passive context.
// The answer is only logged, and the return value is true even when the run failed.
bool final_session(state::WrapperState& s, std::string_view message) {
  int exit_code = -1;
  if (s.session_uuid.empty()) {
    s.log("[PSYCHE] final session: no session to give the signoff to");
  } else {
    HostRun run = run_host(s, "final", resume_args(s.session_uuid, s.exe), message);
    exit_code = run.exit_code;
    (void)answer_of(s, run, s.session_uuid);
  }
  if (exit_code != 0) s.log(fmt::format("[PSYCHE] final session failed exit={}", exit_code));
  s.log("wrapper exiting");
  return true;
}

// An empty answer counts as none, so it moves on to the next tier as a failed run does.
std::optional<std::string> handle_pulse_trigger_recovery(state::WrapperState& s, std::string_view message) {
  s.log(fmt::format("[RECOVERY] tier 1: resuming session {} once more", s.session_uuid.empty() ? "-" : s.session_uuid));
  if (auto answer = resume_session_checked(s, message)) {
    s.log("[RECOVERY] tier 1 answered");
    return answer;
  }
  if (s.cli_binary != FALLBACK_CLI_BINARY && host::find(FALLBACK_CLI_BINARY)) {
    s.log(fmt::format("[RECOVERY] tier 2: the same run with {}", FALLBACK_CLI_BINARY));
    // The resume reads the binary from the state, so it is swapped before the run. It stays
    // swapped after an answer; otherwise the old one is put back and tier 3 primes with it.
    const std::string before = std::exchange(s.cli_binary, FALLBACK_CLI_BINARY);
    if (auto answer = resume_session_checked(s, message)) {
      s.log(fmt::format("[RECOVERY] tier 2 answered: using {} from now on", FALLBACK_CLI_BINARY));
      return answer;
    }
    s.cli_binary = before;
  } else {
    s.log(fmt::format("[RECOVERY] tier 2 skipped: {} not on PATH or already in use", FALLBACK_CLI_BINARY));
  }
  s.log("[RECOVERY] tier 3: starting a fresh session");
  init_session(s);
  // The message is not fed to the fresh session, so the caller gets no answer even when priming
  // worked.
  return std::nullopt;
}

}  // namespace live::wrapper::claude
