#pragma once
// The picker JSON for `/kdt:live` without a name: which live agent to launch in this
// project (auto), a question with choices (pick, all-live, prompt-new), or, for a typed name,
// where that name is in use already (resolve). Reads the project history, the perch records and
// the current directory; writes nothing.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace live::pick_spec {

using Spec = nlohmann::ordered_json;

// A history entry: its id and last-active time in Unix seconds (0 when it did not parse).
struct Candidate {
  std::string id;
  std::int64_t time = 0;
};

struct Starter {
  std::string_view name;
  std::string_view description;
};

// The ids proposed to a project without history, in order.
inline constexpr std::array<Starter, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// With a name, build_resolve_spec; without one, build_history_spec.
Spec build_spec(const std::optional<std::string>& name);
// "prompt-new" without history; "all-live" when no candidate is offline; "auto" with the one
// offline candidate; "pick" over two or more offline ones.
Spec build_history_spec();
// Kind "resolve": whether the name is in this project's history, live anywhere, and which other
// projects use it; an invalid name is reported in an `error` member.
Spec build_resolve_spec(std::string_view name);

// The `live pick-spec` handler: prints build_spec as one compact JSON line; status 0.
int run(const std::optional<std::string>& resolve);

// Newest first; equal times by id in byte order. Stable.
void sort_candidates(std::vector<Candidate>& candidates);

// The current directory canonicalised; the directory itself when that fails; empty when it
// cannot be obtained.
std::filesystem::path project_root();

// Kind "prompt-new": the first three starters labelled with the directory's prefix, and the
// whole pool in the addendum.
Spec build_prompt_new_spec();
// Kind "all-live" over the first three live candidates (sorted), as "Fork <id>".
Spec build_all_live_spec(const std::vector<Candidate>& live, std::int64_t now, const std::filesystem::path& root);
// Kind "auto" with the id to launch.
Spec build_auto_spec(std::string_view id);
// Kind "pick" over the first three offline candidates (sorted); the addendum lists them all.
Spec build_pick_spec(const std::vector<Candidate>& offline, std::int64_t now);

// True when the perch's record has no readable `cwd` or its canonical form equals `root`.
bool perch_in_repo(std::string_view id, const std::filesystem::path& root);

// sanitize_repo_prefix of the current directory's last component (not canonicalised).
std::optional<std::string> repo_prefix();
// `name` reduced to [A-Za-z0-9_-] and cut to 52 characters; nullopt when nothing is left.
std::optional<std::string> sanitize_repo_prefix(std::string_view name);
// "<prefix>-<name>", or the bare name without a prefix.
std::string starter_label(const std::optional<std::string>& prefix, std::string_view name);

}  // namespace live::pick_spec
