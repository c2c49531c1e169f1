#pragma once
// Two decisions of the SessionStart hook: whether a fresh session is offered the picker's
// proposal of a live agent, and the re-orientation after a clear or compact.
#include <optional>
#include <string>
#include <string_view>

namespace hooks::auto_pick {

// Marks of automated sessions; each flag but `unattended` is set when its variable is set,
// whatever its value (the empty text included); a value that is not valid Unicode counts as unset.
struct AutoPickEnvSnapshot {
  bool handoff_child = false;     // YAV_HANDOFF_CHILD
  bool trampoline_guard = false;  // KDT_TRAMPOLINE_GUARD
  bool echo_commune = false;      // YAV_ECHO_COMMUNE
  bool skip_resume = false;       // YAV_SKIP_RESUME
  bool team_name = false;         // CLAUDE_CODE_TEAM_NAME
  // A headless run that nobody answers (the host's `-p`): the host sets
  // CLAUDE_CODE_SESSION_ATTENDED to "0" for it, "1" for a session a user works in.
  bool unattended = false;

  // Reads the six variables once.
  static AutoPickEnvSnapshot capture();
};

// `source` and `agent_type` of the hook input; both absent by default.
struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
};

// True only for a user's fresh start ("startup", exactly) of a session without agent_type, with
// none of the automated marks (an unattended run included), and with no perch already attached to
// this host process. Pure.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch);

// `source` and `agent_type` of the input text; both absent when it does not parse. Never fails.
AutoPickSourceInput parse_auto_pick_source_input(std::string_view input);

// <kdt-live-auto-pick>, a line feed, the picker JSON, a line feed, </kdt-live-auto-pick>.
std::string auto_pick_block(std::string_view spec_json);
// Prints auto_pick_block as one SessionStart hook reply line; nothing on standard error.
void emit_auto_pick(std::string_view spec_json);

// After a clear or compact of a session that is no agent-mode or team session and owns a Self
// perch: prints the re-orientation and, for a live perch with a known prior session id, wakes the
// Psyche's echo commune. True when it printed, which ends the SessionStart hook.
bool inject_reorientation_if_needed(std::string_view input, const std::optional<std::string>& prior_session_id);

// The Self perch to re-orient: the hook input's session id first, then YAV_SESSION_ID (which
// a shell may have inherited from another session), then the host process.
std::optional<std::string> resolve_agent_id_for_reorientation(std::optional<std::string_view> hook_session_id);

// The forced echo commune request for the ended session; nullopt unless the prior id has the
// host's UUID shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session_id, std::string_view source);

// Sends the request from `self_id` to "<self_id>-psyche" (live or spooled); a malformed prior id
// gets one line on standard error and nothing is sent. Never fails.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session_id, std::string_view source);

}  // namespace hooks::auto_pick
