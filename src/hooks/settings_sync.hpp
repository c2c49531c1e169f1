#pragma once
// Mirrors the environment file's YAV and LIVE into the `env` object of the agent host's user
// settings.json, for the host's shell on Windows. Writes only when they drifted, never creates
// the file, and never touches one it cannot parse.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hooks::settings_sync {

// The value of the last line beginning `export YAV="` up to its closing quote; lines without a
// closing quote are passed over. nullopt when no line qualifies.
std::optional<std::string> parse_yav_from_env_file(std::string_view content);

// The settings to write so that env.YAV and env.LIVE hold the expected texts, every other member
// kept in its place; nullopt when `current` is no object or nothing drifted.
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              std::string_view yav, std::string_view live);

// The whole step, run once by the SessionStart hook after the trampoline; reports on standard
// error and never fails.
void sync_settings_json();

}  // namespace hooks::settings_sync
