#pragma once
// Two decisions of the SessionStart hook: whether a fresh session is offered the picker's
// proposal of a live agent, and the re-orientation after a clear or compact.
#include <optional>
#include <string>

namespace yav::auto_pick {

// Marks of automated sessions; each flag is set when its variable is set, whatever its value
// (the empty text included); a value that is not valid Unicode counts as unset.
struct AutoPickEnvSnapshot {
  bool handoff_child = false;     // YAV_HANDOFF_CHILD
  bool trampoline_guard = false;  // KDT_TRAMPOLINE_GUARD
  bool echo_commune = false;      // YAV_ECHO_COMMUNE
  bool skip_resume = false;       // YAV_SKIP_RESUME
  bool team_name = false;         // CLAUDE_CODE_TEAM_NAME

  // Reads the five variables once.
  static AutoPickEnvSnapshot capture();
};

// `source` and `agent_type` of the hook input; both absent by default.
struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
};

// True only for a user's fresh start ("startup", exactly) of a session without agent_type, with
// none of the automated marks, and with no perch already attached to this host process. Pure.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch);

}  // namespace yav::auto_pick
