#pragma once
// Moves a session onto the newest installed plugin version: the session's environment file is
// pointed at the newer executable, and the newer executable and hooks.json are copied back into
// the version directory the host keeps loading the session's hooks from.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hooks::version_trampoline {

// A plugin version, compared number by number (1.9.0 < 1.10.0).
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The version a directory name spells: three dot-separated pieces of ASCII digits, each with an
// optional single leading '+' and fitting 32 bits; nullopt for anything else.
std::optional<Version> parse_version(std::string_view text);

// A forward-slash executable path cut at its last two '/'.
struct ExePath {
  std::string plugin_dir;    // everything before the second-to-last '/'
  std::string version_name;  // the running version's directory name
  std::string exe_name;      // after the last '/'
};

// nullopt when the path holds fewer than two '/'.
std::optional<ExePath> split_exe_path(std::string_view path);

// The directory name of `install_dir` when it is the newer version to switch to: a sibling of
// the running version directory (same parent), spelling a version above the running one, not
// marked `.orphaned_at`, holding a file `exe_name` that only the user can change.
std::optional<std::string> newer_install(const ExePath& running, const std::filesystem::path& install_dir);

// The whole step for the running executable, run once by the SessionStart hook; never fails,
// reports on standard error.
void version_trampoline();
// The step as if `exe` were the running executable.
void version_trampoline_for(const std::filesystem::path& exe);

}  // namespace hooks::version_trampoline
