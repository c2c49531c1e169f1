#pragma once
// The program's home and every path of its layout. The home is resolved anew on each call;
// directory builders create what they name, file builders create nothing. Failures to resolve
// or create the home are fatal stops.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// True when `id` can stand as one path component: non-empty, not "." or "..", and free of
// '/', '\\', ':' and NUL.
bool is_path_component(std::string_view id);

// Replaces .last-commune-epoch of the perch with the decimal epoch; ignores every failure.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
// write_last_commune_epoch with now_epoch_secs.
void record_commune_now(std::string_view id);

// Whole seconds since the Unix epoch; 0 when the clock is earlier.
std::uint64_t now_epoch_secs();
// "<nanoseconds since the epoch>-<pid>"; fatal stop when the clock is before 1970.
std::string generate_session_id();

// Writes `contents` to a temporary sibling unique to this writer, flushes it and renames it over
// `target`; the temporary is removed when the rename fails. Error: the failed step's message.
std::expected<void, std::string> atomic_write_string(const fs::path& target, std::string_view contents);

// Path text with '/' separators and the "\\?\" prefix removed ("\\?\UNC\s\x" gives "//s/x").
std::string to_forward_slash(const fs::path& path);

// USERPROFILE (even empty), else HOME; fatal stop when neither is set.
fs::path home_dir();
// <CLAUDE_CONFIG_DIR>/projects, else <home_dir>/.claude/projects; creates nothing.
fs::path claude_projects_root();
// The agent host's directory name for a project: every code point other than an ASCII letter,
// digit or '-' becomes one '-'.
std::string encode_project_path(const fs::path& path);

}  // namespace common::yavery
