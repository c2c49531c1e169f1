#pragma once
// The SessionStart hook's formats: what it reads from standard input, the lines it appends to the
// session's environment file, and the one-line reply that reaches the model.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::plugin_session_start {

// Each record parses the whole input text on its own: empty text, a text that is not one JSON
// object, or one of the record's own keys repeated or holding anything but a text or null
// spoils it (nullopt). Keys the record does not read never matter. Null means absent.

// The session starting now.
struct SessionInput {
  std::optional<std::string> session_id;  // absent when missing, null or empty
  static std::optional<SessionInput> parse(std::string_view text);
};

// Why the session starts, for the re-orientation after a clear or compact.
struct SourceInput {
  std::optional<std::string> source;      // "startup", "clear", "compact" or anything else
  std::optional<std::string> agent_type;  // only its presence matters
  static std::optional<SourceInput> parse(std::string_view text);
};

// The same two keys as read for the auto-pick step.
struct Raw {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
  static std::optional<Raw> parse(std::string_view text);
};

// `export YAV="<exe>"` with every backslash of the path turned into a forward slash.
std::string yav_export_line(const std::filesystem::path& exe);
// `export LIVE="<exe> live"`, the path as in yav_export_line.
std::string live_export_line(const std::filesystem::path& exe);
// `export YAV_SESSION_ID="<id>"`, the id exactly as received.
std::string session_id_export_line(std::string_view session_id);
// Each export line above ends in a line feed; nothing inside the quotes is escaped.

// {"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":<context>}} and a
// line feed; the same line with an empty context when no JSON can be made of `context`.
std::string output_line(std::string_view context);

// --- the handler ---------------------------------------------------------------------------------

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

}  // namespace yav::plugin_session_start
