/*
 * Decides from the hook input, an environment snapshot and the caller's perch lookup whether to
 * offer the picker; capture does the reading, so the decision itself depends only on its
 * arguments.
 */
#include "yav/auto_pick.hpp"

#include "common/handoff.hpp"
#include "platform/env.hpp"

namespace yav::auto_pick {

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  auto set = [](const char* name) { return platform::env::get(name).has_value(); };
  return AutoPickEnvSnapshot{set(common::handoff::HANDOFF_CHILD_ENV), set(common::handoff::TRAMPOLINE_GUARD_ENV),
                             set("YAV_ECHO_COMMUNE"), set("YAV_SKIP_RESUME"), set("CLAUDE_CODE_TEAM_NAME")};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch) {
  // An absent source compares unequal to any text, so it ends here just as another source would.
  if (src.source != "startup") return false;
  if (src.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  if (env.skip_resume || env.team_name) return false;
  // An attached agent gets its who-am-I block from session resume; the two must not both show.
  return !parent_pid_has_active_perch;
}

}  // namespace yav::auto_pick
