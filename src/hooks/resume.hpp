#pragma once
// Session resume: tells a session that starts in a process owning a perch who it is on the
// messaging network and how to use it, with a live perch's Psyche context and, when its
// listener is gone, how to restore one. Also the re-orientation after a clear or compact.
#include <optional>
#include <string>
#include <string_view>

namespace hooks::resume {

// The who-am-I block: the live form (eighteen lines) or the listener form (eleven lines).
std::string active_perch_block(std::string_view id, bool is_live);
// <psyche-context id="..."> with the payload, its trailing white space removed.
std::string psyche_context_block(std::string_view id, std::string_view payload);
// The warning for a live perch without a listener, with the commands that restore one.
std::string orphan_warning(std::string_view id);
// The context of the re-orientation line: which perch this is, whether it is live, and how to
// poll, send and reply.
std::string reorientation_text(std::string_view id, bool is_live);

// The `session-resume` command: reads standard input once, then run_with_input.
void run();
// Prints context_for_input as plain text.
void run_with_input(std::string_view input);
// active_perch_context, except for sessions that opt out of it: YAV_SKIP_RESUME set (any value)
// or an agent-mode session (the input has `agent_type`), which are never a user's Self.
std::string context_for_input(std::string_view input);
// For every perch bound to this host process (named by an agent id, alive, no psyche, spine,
// touch or worker perch, a live one still ready, i.e. neither stopped nor signed off, the
// recorded parent matching when both are known), in listing order: a
// live perch is noted in the project's agent id history, then come its who-am-I block, its Psyche
// context and, without a listener, the orphan warning. The perch that records `session_id` is the
// session's own and counts as bound whatever host process it names (a resumed session runs in a
// new one); when live it is shown even after its listener died, with the orphan warning. Empty
// when no perch qualifies or the yavery directory cannot be listed.
std::string active_perch_context(std::optional<std::string_view> session_id = std::nullopt);
// Prints active_perch_context on standard output.
void inject_active_perch_context();
// True when the perch's record holds a numeric pid of a running process.
bool listener_alive(std::string_view id);
// Prints the re-orientation as one SessionStart hook reply line.
void inject_reorientation(std::string_view id, bool is_live);

}  // namespace hooks::resume
