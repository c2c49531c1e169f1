#pragma once
// Provenance from git: each run bounded by 500 ms, the Stamp of a directory and its two
// renderings (envelope attributes, front matter), and commit counts. Nothing here fails
// towards its caller: problems become absent values or fallback texts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::git {

// Where and on which commit something happened.
struct Stamp {
  std::string machine;
  std::string project;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> head_subject;
  bool operator==(const Stamp&) const = default;
};

inline constexpr char GIT_WARNING[] = "WARNING: git unavailable / timed out (>500ms); stamping machine+project only";
inline constexpr auto GIT_TIME_LIMIT_MS = 500;

// The limit of every later run_git in this process, GIT_TIME_LIMIT_MS until set: a test on a
// host where starting any program can take that long sets it higher.
void set_time_limit(std::chrono::milliseconds limit);

// git -C <dir> <args...> from PATH (our lookup), stdin and stderr on the null device, ended
// after 500 ms (the time limit). Trimmed stdout on success; nullopt when git is missing, fails, times out or
// prints invalid UTF-8.
std::optional<std::string> run_git(const std::vector<std::string>& args, const std::filesystem::path& dir);

// COMPUTERNAME when set and non-empty, else the host name (sanitised, trimmed), else "unknown".
std::string machine_name();

// Name of the top-level directory of the repository holding `dir`.
std::optional<std::string> repo_basename(const std::filesystem::path& dir);

// First line, trimmed, cut to 72 scalar values plus "…" when longer.
std::string cap_subject(std::string_view subject);

// Stamp of `dir`; runs git four times, and warns once per process on stderr when there is no
// head commit id.
Stamp stamp_in(const std::filesystem::path& dir);
// stamp_in of the current directory (or ".").
Stamp stamp();

// Commits from `sha` to HEAD in `dir`; nullopt unless `sha` is 4 to 64 hex digits and git answers.
std::optional<std::uint64_t> commits_since_in(const std::filesystem::path& dir, std::string_view sha);
// commits_since_in of the current directory (or ".").
std::optional<std::uint64_t> commits_since(std::string_view sha);
// Commits of the upstream branch not in HEAD; nullopt without an upstream.
std::optional<std::uint64_t> commits_unpulled_in(const std::filesystem::path& dir);
// commits_unpulled_in of the current directory (or ".").
std::optional<std::uint64_t> commits_unpulled();

// The stamp as attributes, each after one blank: machine, project, then the present optional
// fields, values escaped for an attribute.
std::string event_attrs(const Stamp& stamp);
// "---\n", one "key: value\n" line per present field (values through yaml_quote), "---\n".
std::string yaml_frontmatter(const Stamp& stamp);
// The value as it follows a front-matter key: line breaks become blanks; quoted with '\\' and
// '"' escaped when it holds ':', '#' or '"' or begins or ends with a blank; else unchanged.
std::string yaml_quote(std::string_view value);

}  // namespace common::git
