#pragma once
// The last-seen-version sentinel and the deprecated `version-remind` command.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace yav::version_changelog {

// True when `text` is exactly three dot-separated, non-empty, all-ASCII-digit parts.
bool is_plain_semver(std::string_view text);

// <home>/last-seen-version.json.
std::filesystem::path sentinel_path();

// Replaces the sentinel atomically with {"version":"<version>"}; error: the write's own message.
std::expected<void, std::string> write_sentinel(std::string_view version);

// Rolls the sentinel back to `old`. 1 with a line on stderr when `old` is no plain X.Y.Z
// (the sentinel is not touched) or the write fails; 0 otherwise, printing nothing.
int run_version_remind(const std::string& old);

}  // namespace yav::version_changelog
