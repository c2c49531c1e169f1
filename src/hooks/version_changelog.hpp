#pragma once
// The plugin-update notice: the last-seen-version sentinel, the plugin's CHANGELOG.md, the
// <kdt-version-changelog> block queued for the model, and the deprecated `version-remind` command.
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hooks::version_changelog {

// (major, minor, patch), compared lexicographically.
struct Triple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Triple&) const = default;
};

// One release section of the changelog.
struct ChangelogEntry {
  Triple version;
  std::string date;  // "YYYY-MM-DD"
  std::string body;  // the lines up to the next release heading, joined by '\n', no final '\n'
};

// True when `text` is exactly three dot-separated, non-empty, all-ASCII-digit parts.
bool is_plain_semver(std::string_view text);
// The triple of a plain version whose parts each fit 32 bits; nullopt otherwise.
std::optional<Triple> parse_semver_tuple(std::string_view text);

// KDT_OVERRIDE_PKG_VERSION when it holds a plain version (any other value is ignored, so only a
// plain version ever reaches the sentinel or a block); else the program's own version.
std::string current_version();

// <home>/last-seen-version.json.
std::filesystem::path sentinel_path();
// The sentinel's `version` when the file is a JSON object whose `version` is a plain version text.
std::optional<std::string> read_sentinel();
// Replaces the sentinel atomically with {"version":"<version>"}; error: the write's own message.
std::expected<void, std::string> write_sentinel(std::string_view version);

// $CLAUDE_PLUGIN_ROOT/CHANGELOG.md when the variable is set, non-empty and names a regular file.
std::optional<std::filesystem::path> resolve_changelog_path();
// The changelog's text when it resolves and reads as UTF-8.
std::optional<std::string> read_changelog();

// (version, date) of a release heading such as "## [1.10.10] - 2026-05-16"; nullopt otherwise.
std::optional<std::pair<Triple, std::string>> parse_h2(std::string_view line);
// Every release section in file order; lines before the first heading belong to none.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// The entries with old < version <= new, by ascending version (equal versions keep file order).
std::vector<ChangelogEntry> sections_between(const std::vector<ChangelogEntry>& entries, Triple old_version,
                                             Triple new_version);

// The eleven-line <kdt-version-changelog> block; missing dates stand as empty text. Nothing is
// escaped: callers pass plain versions and validated dates only.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               std::optional<std::string_view> old_date, std::optional<std::string_view> new_date,
                               std::uint64_t step_count, bool changelog_read);

// The check the SessionStart hook runs for its session's own perch: when the plugin's version
// changed since the last check on this machine, queues the block as a deferred message from
// "version-change" in that perch's spool, waiting spool::kBriefWait at most, and only then
// records the new version. True when nothing was queued (first check, no change, a sentinel that
// cannot be written, or a failed queue reported on stderr, after which the sentinel still names
// the old version and the next check tries again).
bool version_prompt(std::string_view perch_id);

// Rolls the sentinel back to `old`. 1 with a line on stderr when `old` is no plain X.Y.Z
// (the sentinel is not touched) or the write fails; 0 otherwise, printing nothing.
int run_version_remind(const std::string& old);

}  // namespace hooks::version_changelog
