#pragma once
// The session's environment file (CLAUDE_ENV_FILE): the export lines the SessionStart hook adds
// and the trampoline rewrites. Nothing inside the quotes is escaped by the shell's rules, so only
// values that cannot change what the shell does are ever written.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hooks::env_file {

// The file named by CLAUDE_ENV_FILE when it is set and not empty.
std::optional<std::filesystem::path> path();

// True when `value` holds none of '"', '$', '`', '\\', CR, LF or NUL.
bool is_safe_path_value(std::string_view value);
// True when `id` has the agent host's UUID shape or is a valid agent id.
bool is_safe_session_id(std::string_view id);

// `export YAV="<exe>"`, `export LIVE="<exe> live"` and `export YAV_SESSION_ID="<id>"`, each with
// its line feed. The caller has checked the value.
std::string yav_line(std::string_view exe);
std::string live_line(std::string_view exe);
std::string session_id_line(std::string_view id);

// Appends `lines` to the file, creating it when missing; a line feed goes first when the file
// does not end with one, so another writer's last line is never extended. A link, FIFO or device
// at the name is left alone. False on any failure.
bool append(const std::filesystem::path& file, std::string_view lines);

// The file's UTF-8 content, read as the system reads every file and never through a link (a link
// could point the rewrite at, or the read into, anything). Error: the reason.
std::expected<std::string, std::string> read(const std::filesystem::path& file);

// `content` with every line that begins with "export YAV=" or "export LIVE=" replaced by the
// line for `exe` (ended by a line feed alone); every other line, its line end included, is kept
// byte for byte.
std::string rewrite_yav_live(std::string_view content, std::string_view exe);

}  // namespace hooks::env_file
