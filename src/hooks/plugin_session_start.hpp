#pragma once
// The SessionStart hook's handler and the steps it takes; its input and output formats are
// session_start_io.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hooks::plugin_session_start {

// `plugin-session-start`: exports the variables, notes and refreshes the Self perch's session id,
// switches to the newest installed version, syncs settings.json, queues the version notice for
// the session's perch, then re-orients after a clear or compact, or offers the agent picker and
// the one-time primer to a user's fresh start and hands over to session resume. Never fails the
// session; reads standard input once.
void run();

// Appends the YAV and LIVE lines for the running executable to the environment file. A path
// the shell could reinterpret is not written (one line on standard error says so).
void write_env_vars();
// write_env_vars as if `exe` were the running executable.
void write_env_vars_for(const std::filesystem::path& exe);
// Appends the YAV_SESSION_ID line for the input's session id, when it has the host's UUID shape
// or is a valid id; any other id gets one line on standard error and is never written.
void write_session_id(std::string_view input);
// The session id the Self perch of this host process recorded before this run (the ended
// session after a clear or compact); nullopt without a new session id, a perch or a recorded id.
std::optional<std::string> snapshot_prior_session_id(std::string_view input);
// Points the session's Self perch at the input's session id (a usable id only); the perch, or
// nullopt when the session has none.
std::optional<std::string> refresh_info_json_session_id(std::string_view input);

}  // namespace hooks::plugin_session_start
