/*
 * Works out which perches belong to the starting session and prints who-am-I text for them. run
 * reads standard input, context_for_input decides whether the session takes part and which session
 * id it has, and active_perch_context walks the yavery directory, filters the records it finds and
 * joins the blocks of those that pass. A live perch may also get its Psyche context and an orphan
 * warning. The re-orientation is a separate path: it looks nothing up, takes the id and the live
 * flag from its caller, and leaves as a JSON hook reply instead of plain text.
 */
#include "hooks/resume.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/agent_ids.hpp"
#include "common/diagnostics.hpp"
#include "common/hook_input.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/session_perch.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "hooks/session_start_io.hpp"
#include "live/context.hpp"
#include "platform/env.hpp"

namespace hooks::resume {

namespace {

// {0} is a numbered place, so the one id argument fills all of them; a literal brace in these
// templates must be doubled. The text ends in a line feed because active_perch_context appends
// blocks straight after one another.
constexpr std::string_view kListenerBlock =
    "<yav-active-perch id=\"{0}\" live=\"false\">\n"
    "You have an active yav listener running as \"{0}\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML (PreToolUse hook). Bash "
    "+ --once fallback also supported. Process and reply with $YAV reply.\n"
    "- Send messages: $YAV deliver <target> {0} or $YAV send <target> {0}\n"
    "- List active agents: $YAV list\n"
    "- Stop listening: /kdt:force-stop {0}\n"
    "\n"
    "DO NOT run /kdt:listen -- your listener is already active.\n"
    "</yav-active-perch>\n";

constexpr std::string_view kLiveBlock =
    "<yav-active-perch id=\"{0}\" live=\"true\">\n"
    "You have an active live agent session running as \"{0}\".\n"
    "\n"
    "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: $LIVE commune {0} <message>\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML (PreToolUse hook). Bash "
    "+ --once fallback also supported. Process and reply with $YAV reply.\n"
    "- Send messages: $YAV deliver <target> {0} or $YAV send <target> {0}\n"
    "- Schedule reminders: $YAV new-alarm {0} <time> -- <message>\n"
    "- Save context: $LIVE context-save {0} <summary>\n"
    "- Stop session: /kdt:force-stop {0}\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /kdt:live or /kdt:listen -- your session is already active.\n"
    "</yav-active-perch>\n";

// Used for live perches only, which is why the poll command carries --live and a revive command is
// offered too.
constexpr std::string_view kOrphanWarning =
    "<yav_orphan_warning id=\"{0}\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until you "
    "re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
    "\u00ab kdt event \u00bb:\n"
    "$YAV poll {0} listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive {0}\n"
    "</yav_orphan_warning>\n";

// Unlike the blocks above, the re-orientation texts end without a line feed: each is the whole
// context of one JSON reply, and nothing is appended to it.
constexpr std::string_view kReorientLive =
    "<drumvale-reorientation id=\"{0}\" live=\"true\">\n"
    "Your conversation was cleared or compacted, but this session is still the live agent \"{0}\".\n"
    "You are Self. Your Psyche ({0}-psyche) keeps your long-term context and is being briefed on the session "
    "that just ended.\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML (PreToolUse hook).\n"
    "- Poll for messages: $YAV poll {0} listen --live (via the Monitor tool with persistent: true)\n"
    "- Send messages: $YAV send <target> {0}\n"
    "- Reply to a message: $YAV send <sender> --reply-to {0}\n"
    "- Send context updates: $LIVE commune {0} <message>\n"
    "- Fetch your Psyche's context: $LIVE psyche-download {0}\n"
    "\n"
    "DO NOT run /kdt:live or /kdt:listen -- your session is already active.\n"
    "</drumvale-reorientation>";

constexpr std::string_view kReorientListener =
    "<drumvale-reorientation id=\"{0}\" live=\"false\">\n"
    "Your conversation was cleared or compacted, but this session still owns the yav listener \"{0}\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML (PreToolUse hook).\n"
    "- Poll for messages: $YAV poll {0} listen (via the Monitor tool with persistent: true)\n"
    "- Send messages: $YAV send <target> {0}\n"
    "- Reply to a message: $YAV send <sender> --reply-to {0}\n"
    "- List active agents: $YAV list\n"
    "\n"
    "DO NOT run /kdt:listen -- your listener is already active.\n"
    "</drumvale-reorientation>";

}  // namespace

// The template is chosen at run time, so fmt cannot check it while compiling; both forms must get
// by with the id as their only argument.
std::string active_perch_block(std::string_view id, bool is_live) {
  return fmt::format(fmt::runtime(is_live ? kLiveBlock : kListenerBlock), id);
}

std::string psyche_context_block(std::string_view id, std::string_view payload) {
  // Trimming cuts both ends, so only the position where the kept text stops is taken from it. For
  // two spaces, "a b", a space and a line feed, the kept part starts at 2 and is 3 long, so the
  // first 5 characters stay, indentation included. A payload of white space alone becomes empty
  // without any pointer arithmetic.
  std::string_view kept = common::utf8::trim(payload);
  // Only the end is cut: the payload's own leading indentation stays.
  payload = kept.empty() ? std::string_view() : payload.substr(0, kept.data() + kept.size() - payload.data());
  // The closing tag follows the payload directly, on its last line, since the trailing line feed
  // was cut above.
  return fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id, payload);
}

std::string orphan_warning(std::string_view id) { return fmt::format(fmt::runtime(kOrphanWarning), id); }

std::string reorientation_text(std::string_view id, bool is_live) {
  return fmt::format(fmt::runtime(is_live ? kReorientLive : kReorientListener), id);
}

namespace {

namespace fs = std::filesystem;
using common::types::PerchState;

// The record's pid names its running process; a text pid ("BUSY") counts as alive untested.
bool perch_alive(std::string_view id, const common::types::InfoJson& info) {
  if (info.pid.is_number()) return common::process::record_pid_alive(info, common::yavery::info_file(id));
  return true;
}

}  // namespace

void run() { run_with_input(common::hook_input::read_stdin()); }

void run_with_input(std::string_view input) { (void)common::diagnostics::out(context_for_input(input)); }

// Input that cannot be parsed does not end the step: the perches are then matched by host process
// alone.
std::string context_for_input(std::string_view input) {
  if (platform::env::get("YAV_SKIP_RESUME")) return {};
  // Only the presence of agent_type counts, not its value. The source is read along with it but
  // plays no part here.
  if (auto source = session_start_io::SourceInput::parse(input); source && source->agent_type) return {};
  std::optional<std::string> session;
  // A second, separate parse: a spoiled `source` or `agent_type` makes SourceInput fail but does
  // not cost the session its id.
  if (auto parsed = session_start_io::SessionInput::parse(input)) session = parsed->session_id;
  // An unusable id is dropped rather than ending the step, so no perch counts as the session's own
  // but those of this host process are still found.
  if (session && !common::session_perch::usable_session_id(*session)) session.reset();
  return active_perch_context(session);
}

// Passes no session id, so a perch qualifies only by a live record and a parent pid that does not
// contradict this host.
void inject_active_perch_context() { (void)common::diagnostics::out(active_perch_context()); }

std::string active_perch_context(std::optional<std::string_view> session_id) {
  fs::path yavery = common::yavery::yavery_dir();
  auto host = common::process::get_parent_pid();
  std::error_code ec;
  fs::directory_iterator it(yavery, ec);
  if (ec) return {};
  std::string out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // When the listing fails midway, the blocks gathered so far are still returned; only a
    // directory that cannot be opened gives an empty result.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    auto info = common::types::read_info_file(entry.path() / common::yavery::kInfoFileName);
    if (!info) continue;
    if (info->state == PerchState::Psyche || info->state == PerchState::Spine || info->state == PerchState::Touch)
      continue;
    std::string id = common::utf8::from_path(entry.path().filename());
    // The blocks put the id into shell commands for the model to run: only an agent id can stand
    // there, and yav never names a perch otherwise.
    if (!common::id_validate::validate_id(id)) continue;
    if (common::yavery::is_worker_perch(id)) continue;
    bool is_live = info->state == PerchState::Live;
    // A live perch without its ready marker was stopped or signed off: no agent runs there, and
    // no plain poll would listen on it again.
    if (is_live && !fs::exists(common::yavery::ready_file(id), type_ec)) continue;
    // An empty session id never matches; otherwise a record with an empty id could pass for the
    // session's own.
    const bool own = session_id && !session_id->empty() && info->session_id == *session_id;
    // A live agent's own session learns who it is even when its listener went with the old
    // process: the orphan warning below says how to listen again.
    if (!perch_alive(id, *info) && !(own && is_live)) continue;
    // A perch is turned away only when both pids are known and differ: with host 500, a recorded
    // parent of 700 is skipped, while a record without a parent is kept. The session's own perch
    // passes whatever the pids say, since a resumed session has a new host process.
    if (!own && host && info->parent_pid && *host != *info->parent_pid) continue;

    if (is_live) common::agent_ids::bump_project(id, common::agent_ids::BumpKind::ReAttach);
    out += active_perch_block(id, is_live);
    if (is_live) {
      if (auto payload = live::context::download_payload_for_injection(id)) out += psyche_context_block(id, *payload);
      // listener_alive is stricter than perch_alive: it lacks the exemption for text pids and the
      // one for the session's own perch, so a perch can be shown above and still be tested for the
      // warning here.
      if (!listener_alive(id)) out += orphan_warning(id);
    }
  }
  return out;
}

bool listener_alive(std::string_view id) {
  // The id becomes part of a file path, so anything but a single path component is answered before
  // a file is touched.
  if (!common::yavery::is_path_component(id)) return false;
  const auto record = common::yavery::info_file(id);
  auto info = common::types::read_info_file(record);
  // The record is read afresh, so the answer reflects the file at this call and not a copy the
  // caller loaded earlier. A missing or unreadable record counts as no listener.
  return info && common::process::record_pid_alive(*info, record);
}

// The text spans many lines and holds quotes; output_line encodes it as a JSON string, which keeps
// the reply on one line.
void inject_reorientation(std::string_view id, bool is_live) {
  (void)common::diagnostics::out(session_start_io::output_line(reorientation_text(id, is_live)));
}

}  // namespace hooks::resume
