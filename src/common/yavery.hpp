#pragma once
// The program's home and every path of its layout. The home is resolved anew on each call;
// directory builders create what they name, file builders create nothing. Failures to resolve
// or create the home are fatal stops.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace common::yavery {

namespace fs = std::filesystem;

// The home (KDT_HOME, else platform_default), created with its parents when missing.
fs::path kdt_home();
// The home rows 2 to 4 of the resolution give; creates nothing.
fs::path platform_default();

// <home>/yavery, created when missing.
fs::path yavery_dir();
// <home>/psyches/tracked, created when missing.
fs::path psyche_dir();
// <home>/status, created when missing.
fs::path status_dir();
// <home>/pulses, created when missing.
fs::path pulse_dir();
// <home>/bin, created when missing.
fs::path bin_dir();
// <home>/last-seen-version.json (the home is created).
fs::path last_seen_version_path();
// <home>/primer-offered (the home is created).
fs::path primer_marker_path();
// A live agent's Psyche wrapper files: <home>/.psyche-wrapper-<self_id> followed by .pid (its
// pid), .lock (held while it starts) and .up (written once it came up); the home is created.
fs::path wrapper_pid_path(std::string_view self_id);
fs::path wrapper_lock_path(std::string_view self_id);
fs::path wrapper_up_path(std::string_view self_id);
// The <self_id> of a home file named as a wrapper pid file (not validated; a view into
// `file_name`); nullopt for any other name.
std::optional<std::string_view> wrapper_pid_file_self(std::string_view file_name);
// <home>/logs and <home>/suppressions (the home is created, they are not: their users make them
// and decide what a failure to do so means).
fs::path logs_dir_path();
fs::path suppressions_dir_path();

// The names of a perch directory's files, for callers that hold the directory's path already.
inline constexpr char kInfoFileName[] = "info.json";
inline constexpr char kReadyFileName[] = "ready";
// The lock that a perch's running poll (or the supervisor loop running the perch) holds.
inline constexpr char kPollLockName[] = ".poll-lock";
// The marker that something may wait in the perch's spool.
inline constexpr char kHasMessagesName[] = ".has-messages";

// <home>/yavery/<id>; not created. Fatal stop when `id` is not one plain path component.
fs::path perch_dir(std::string_view id);
// <perch>/info.json.
fs::path info_file(std::string_view id);
// <perch>/ready.
fs::path ready_file(std::string_view id);
// <perch>/.last-commune-epoch.
fs::path last_commune_epoch_path(std::string_view id);
// <psyche_dir>/echo-input-<epoch>.jsonl.
fs::path echo_input_path(std::int64_t epoch);

// The perch mark <yavery>/.perch-mark: a token replaced by every change that can give a session a
// perch (a record written, a `ready` marker made). A reader that keeps the token it read before
// searching the perches knows, while the file still holds that token, that no such change came
// since. Its content is what counts, never its time: a restored or re-dated directory cannot
// fake it.
fs::path perch_mark_path(const fs::path& yavery);
// Replaces the mark file `mark` with a token no writer has written before (atomically: two writers
// at once leave one of their two fresh tokens). When it cannot be written the mark is removed,
// since a mark left as it was would vouch for a change it missed. The token written, or nullopt.
std::optional<std::string> move_mark(const fs::path& mark);
// The same for the perch mark of `yavery`.
std::optional<std::string> move_perch_mark(const fs::path& yavery);
// The token in the mark file `mark`, read only as the user's own plain file (a link, or a file of
// another user, could vouch for changes it never saw); nullopt when there is none, it is empty, or
// it cannot be read so.
std::optional<std::string> read_mark(const fs::path& mark);
// The same for the perch mark of `yavery`.
std::optional<std::string> read_perch_mark(const fs::path& yavery);
// Makes the `ready` marker of perch `id` (platform::fs::touch_marker), then moves the perch mark:
// a perch that comes online can be the one a session was told it lacks, and making a file in a
// perch directory that is there already changes nothing else a hook looks at. Error:
// "error: cannot create <path>: <reason>" (the mark is moved all the same).
std::expected<void, std::string> touch_ready(std::string_view id);

// True when `id` can stand as one path component: non-empty, not "." or "..", and free of
// '/', '\\', ':' and NUL.
bool is_path_component(std::string_view id);

// Replaces .last-commune-epoch of the perch with the decimal epoch; ignores every failure.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
// write_last_commune_epoch with common::time::now_secs.
void record_commune_now(std::string_view id);

// "<nanoseconds since the epoch>-<pid>"; fatal stop when the clock is before 1970.
std::string generate_session_id();

// Path text with '/' separators and the "\\?\" prefix removed ("\\?\UNC\s\x" gives "//s/x").
std::string to_forward_slash(const fs::path& path);

// USERPROFILE (even empty), else (not on Windows) a non-empty HOME; fatal stop otherwise.
fs::path home_dir();
// <CLAUDE_CONFIG_DIR>/projects, else <home_dir>/.claude/projects; creates nothing.
fs::path claude_projects_root();
// The agent host's directory name for a project: every code point other than an ASCII letter,
// digit or '-' becomes one '-'.
std::string encode_project_path(const fs::path& path);

// Perch discovery, liveness and project history. None of these reports an error or prints:
// unreadable or malformed files make a perch absent, offline or without history.

// A directory of the yavery directory named by a perch id.
struct PerchDir {
  std::string id;
  fs::path dir;
};
// The one walk over perch directories: every directory in `yavery` whose name is an agent id
// (1..64 ASCII letters, digits, '-' and '_'; nothing else there is a perch), in listing order.
// nullopt when `yavery` cannot be listed; a listing that fails midway ends the list there.
std::optional<std::vector<PerchDir>> perch_dirs(const fs::path& yavery);

// `ready` exists and the record reads, with a text pid or the pid of a living process.
bool is_perch_online(std::string_view id);
// `ready` exists and either the record yields no numeric pid, that pid lives, or the recorded
// parent_pid lives.
bool perch_process_alive(std::string_view id);
// True when `id` ends in "-w" and one or more ASCII digits, with something before the "-w"
// (only the last "-w" counts).
bool is_worker_perch(std::string_view id);

// Adds each name not yet in the record's project_history, in order, keeping every other member
// and its place; writes nothing when nothing is new. Written atomically; failures are dropped.
void append_project_history(std::string_view id, const std::vector<std::string>& names);
// The record's project_history holds the text `name`.
bool perch_has_repo_history(std::string_view id, std::string_view name);
// perch_has_repo_history for any of `names`; false for none.
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names);

// The repository names of the current directory: the work-tree root's name, then the origin
// remote's base name when it differs; outside a work tree the directory's own name; empty when
// the directory cannot be told.
std::vector<std::string> derive_current_repo_names();
// Final component of the nearest of `dir` and its parents that holds a ".git" entry.
std::optional<std::string> git_root_basename(const fs::path& dir);
// parse_remote_basename of `git -C dir remote get-url origin` through the git runner and its time
// limit; nullopt when git fails.
std::optional<std::string> git_remote_basename(const fs::path& dir);
// The text after the last '/' and then after the last ':', without one trailing ".git"; nullopt
// when that is empty.
std::optional<std::string> parse_remote_basename(std::string_view url);

}  // namespace common::yavery
