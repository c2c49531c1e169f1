#pragma once
// What executables of different versions agree on when one hands its work to a newer one:
// the marker variables, the test for a waiting newer executable, and the successor start.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace common::handoff {

// Marker variables; fixed across versions.
inline constexpr char UNDER_WRAPPER_ENV[] = "YAV_UNDER_WRAPPER";
inline constexpr char WRAPPER_HANDOFF_ENV[] = "KDT_WRAPPER_HANDOFF";
inline constexpr char TRAMPOLINE_GUARD_ENV[] = "KDT_TRAMPOLINE_GUARD";
inline constexpr char HANDOFF_CHILD_ENV[] = "YAV_HANDOFF_CHILD";

// The plugin's key in the agent host's installed-plugins manifest.
inline constexpr char PLUGIN_KEY[] = "kdt@morvik";

// True when `a` and `b` name the same file: equal component by component, else equal
// canonical forms; false when either cannot be resolved.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// plugins["kdt@morvik"][0].installPath when every step exists with the right type.
std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest);

// Path of the installed-plugins manifest: CLAUDE_CONFIG_DIR, else <home>/.claude; nullopt when
// no home is known. Creates nothing.
std::optional<std::filesystem::path> manifest_path();

// The newer executable waiting in the plugin's current install directory, when it is a regular
// file other than the running executable that only the user can change, as can its directory and
// the one above it; never fails.
std::optional<std::filesystem::path> handoff_available();

// True when the two names are the same environment variable (case folded on Windows).
bool env_key_eq(std::string_view a, std::string_view b);

// Runs `program` with the current standard streams and environment plus `overrides`, waits,
// and gives its exit status; error: why it could not be started.
std::expected<int, std::string> spawn_and_wait_inherit_stdio(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace common::handoff
