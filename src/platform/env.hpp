#pragma once
// Process environment, read fresh on every call.
#include <optional>
#include <string>
#include <string_view>

namespace platform::env {

// Value of `name` as UTF-8; nullopt when unset or not valid Unicode. Empty values are returned.
std::optional<std::string> get(const std::string& name);

// Sets `name` to the UTF-8 `value` in this process (used by tests and before spawning).
void set(const std::string& name, const std::string& value);

// Removes `name` from this process's environment.
void unset(const std::string& name);

}  // namespace platform::env

namespace platform::env {

// Per-user data directory where the system has no LOCALAPPDATA: $XDG_DATA_HOME, else
// $HOME/.local/share. Always nullopt on Windows.
std::optional<std::string> fallback_data_dir();

// The user's home where the system has no USERPROFILE: $HOME when set and non-empty. Always
// nullopt on Windows.
std::optional<std::string> fallback_home_dir();

}  // namespace platform::env

namespace platform::env {

// True when `a` and `b` name the same variable: ASCII case folded on Windows, exact elsewhere.
bool same_name(std::string_view a, std::string_view b);

}  // namespace platform::env
