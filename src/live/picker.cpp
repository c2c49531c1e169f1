/*
 * Builds the JSON that tells a caller which agent to launch or what to ask the user. Without a
 * name, the project history is split into live and offline candidates, both are sorted, and their
 * numbers choose the kind of spec; with a name, the perch records are searched for its uses. The
 * builders return plain JSON values and only run prints. The all-live and pick builders offer the
 * first three entries of the list they get, so sorting has to come before them.
 */
#include "live/picker.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/agent_ids.hpp"
#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/fs.hpp"

namespace live::pick_spec {

namespace fs = std::filesystem;

namespace {

// The JSON type keeps insertion order, so the order of these assignments is the order of the
// printed members. `options` starts as an empty array so that it is present even if no option is
// added.
Spec question(std::string_view kind, std::string_view text) {
  Spec spec = Spec::object();
  spec["kind"] = kind;
  spec["header"] = "Agent";
  spec["question"] = text;
  spec["options"] = Spec::array();
  return spec;
}

Spec option(std::string label, std::string description) {
  Spec o = Spec::object();
  o["label"] = std::move(label);
  o["description"] = std::move(description);
  return o;
}

// The name is converted to UTF-8 and back and must come out equal; one that would change on the
// way is dropped rather than shown altered.
std::optional<std::string> current_dir_name() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  fs::path name = cwd.filename();
  if (name.empty()) return std::nullopt;  // a root
  std::string text = common::utf8::from_path(name);
  if (common::utf8::to_path(text) != name) return std::nullopt;  // not valid Unicode
  return text;
}

// The last component of a recorded cwd text as recorded; nullopt without one or when it is not
// valid Unicode.
std::optional<std::string> last_component(const std::string& recorded) {
  fs::path name = common::utf8::to_path(recorded).filename();
  if (name.empty()) return std::nullopt;
  std::string text = common::utf8::from_path(name);
  if (common::utf8::to_path(text) != name) return std::nullopt;
  return text;
}

// Keeps the order in which names were first seen, which a set would not.
void add_once(Spec& list, const std::string& name) {
  for (const auto& item : list)
    if (item == name) return;
  list.push_back(name);
}

}  // namespace

Spec build_spec(const std::optional<std::string>& name) {
  return name ? build_resolve_spec(*name) : build_history_spec();
}

// One live and two offline ids give "pick"; one live and one offline give "auto" with the offline
// id. The test for an empty history must come before the one for no offline candidates: without
// history both lists are empty, and the result would be "all-live" with nothing to fork.
Spec build_history_spec() {
  auto history = common::agent_ids::read_project();
  const auto now = common::time::now_secs();
  fs::path root = project_root();
  std::vector<Candidate> live, offline;
  for (const auto& entry : history.ids) {
    Candidate c{entry.id, common::agent_ids::iso_to_epoch(entry.last_active)};
    // The history only holds valid ids, so each can name a perch.
    bool online = common::yavery::is_path_component(c.id) && common::yavery::is_perch_online(c.id);
    (online ? live : offline).push_back(std::move(c));
  }
  sort_candidates(live);
  sort_candidates(offline);
  if (history.ids.empty()) return build_prompt_new_spec();
  if (offline.empty()) return build_all_live_spec(live, now, root);
  if (offline.size() == 1) return build_auto_spec(offline.front().id);
  return build_pick_spec(offline, now);
}

Spec build_resolve_spec(std::string_view name) {
  Spec spec = Spec::object();
  spec["kind"] = "resolve";
  // Dumping JSON throws on text that is not valid UTF-8, so the typed name and the error message
  // are sanitised before they are stored.
  spec["name"] = common::utf8::sanitize(name);
  // An invalid name returns before history or perches are read, but with the same members filled
  // in, so a reader finds one shape in both cases.
  if (auto valid = common::id_validate::validate_id(name); !valid) {
    spec["error"] = fmt::format("invalid id: {}", common::utf8::sanitize(valid.error().message()));
    spec["in_this_repo_history"] = false;
    spec["live"] = false;
    spec["other_repos"] = Spec::array();
    return spec;
  }
  auto history = common::agent_ids::read_project();
  bool in_history = std::any_of(history.ids.begin(), history.ids.end(),
                                [&](const common::agent_ids::AgentEntry& e) { return e.id == name; });
  fs::path root = project_root();
  bool live = false;
  Spec others = Spec::array();
  // The loop does not stop at the first match, because several perches may record the same id,
  // each with its own directory and state.
  for (const auto& [dir_name, info] : common::types::enumerate_perches()) {
    // Worker perches are skipped first, so they neither make the name live nor add a project.
    if (common::yavery::is_worker_perch(dir_name)) continue;
    if (info.yav_id != name) continue;
    bool online = common::yavery::is_perch_online(dir_name);
    if (info.cwd) {
      // Directories are compared in canonical form, so two spellings of one directory match. One
      // that cannot be resolved is compared as recorded. The name shown comes from the recorded
      // text, not from the resolved path.
      fs::path recorded = common::utf8::to_path(*info.cwd);
      fs::path real = platform::fs::canonical(recorded).value_or(recorded);
      if (real != root)
        if (auto base = last_component(*info.cwd)) add_once(others, *base);
    } else if (!in_history) {
      // A perch without a recorded directory is listed as a foreign use only when this project's
      // history does not already account for the name.
      add_once(others, "<unknown>");
    }
    // Set wherever the perch belongs, so a name running only in this project is live with no other
    // project listed.
    if (online) live = true;
  }
  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = std::move(others);
  return spec;
}

int run(const std::optional<std::string>& resolve) {
  (void)common::diagnostics::out_line(build_spec(resolve).dump());
  return 0;
}

// For example (b, 100), (a, 100), (c, 200) becomes c, a, b. An entry whose time did not parse has
// 0 and goes behind those with a positive time.
void sort_candidates(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.id < b.id;
  });
}

fs::path project_root() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // With an empty root, a perch that records a directory compares as belonging to another project.
  if (ec) return {};
  if (auto real = platform::fs::canonical(cwd)) return *real;
  return cwd;
}

Spec build_prompt_new_spec() {
  Spec spec = question("prompt-new", "No agents in this repo's history yet. Pick a starter or type your own.");
  auto prefix = repo_prefix();
  for (std::size_t i = 0; i < 3; ++i)
    spec["options"].push_back(
        option(starter_label(prefix, STARTER_POOL[i].name), std::string(STARTER_POOL[i].description)));
  std::string pool;
  for (const Starter& s : STARTER_POOL) {
    // The line feed goes before each entry but the first, so the list does not end with one.
    if (!pool.empty()) pool += '\n';
    pool += fmt::format("- {} \u2014 {}", starter_label(prefix, s.name), s.description);
  }
  // The doubled braces are fmt's escape; the user sees {1,64}.
  spec["body_addendum"] = fmt::format(
      "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\nFull starter "
      "pool:\n{}\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{{1,64}}.)",
      pool);
  return spec;
}

Spec build_all_live_spec(const std::vector<Candidate>& live, std::int64_t now, const fs::path& root) {
  Spec spec = question("all-live",
                       "All known agents in this repo are currently live. Fork one or type a fresh name in Other.");
  for (std::size_t i = 0; i < live.size() && i < 3; ++i) {
    const Candidate& c = live[i];
    spec["options"].push_back(option(fmt::format("Fork {}", c.id),
                                     fmt::format("live ({}, {})", common::time::relative_time(c.time, now),
                                                 perch_in_repo(c.id, root) ? "this repo" : "other repo")));
  }
  return spec;
}

Spec build_auto_spec(std::string_view id) {
  Spec spec = Spec::object();
  spec["kind"] = "auto";
  spec["id"] = id;
  return spec;
}

Spec build_pick_spec(const std::vector<Candidate>& offline, std::int64_t now) {
  Spec spec = question("pick", "Which agent to launch?");
  std::string all;
  // The loop runs over the whole list for the addendum, while only the first three become options:
  // five offline agents give three options and five lines.
  for (std::size_t i = 0; i < offline.size(); ++i) {
    const Candidate& c = offline[i];
    std::string age = common::time::relative_time(c.time, now);
    if (i < 3) spec["options"].push_back(option(c.id, age));
    if (!all.empty()) all += '\n';
    all += fmt::format("- {} \u2014 {}", c.id, age);
  }
  spec["body_addendum"] = fmt::format("All known agents in this repo:\n{}\n\n(Or type a different name as 'Other'.)", all);
  return spec;
}

// Anything that leaves the directory unknown counts as this project: an id that cannot name a
// perch, a missing record or one without `cwd`. The answer only chooses the "this repo" or "other
// repo" label.
bool perch_in_repo(std::string_view id, const fs::path& root) {
  if (!common::yavery::is_path_component(id)) return true;
  auto info = common::types::read_info(id);
  if (!info || !info->cwd) return true;
  fs::path recorded = common::utf8::to_path(*info->cwd);
  fs::path real = platform::fs::canonical(recorded).value_or(recorded);
  return real == root;
}

std::optional<std::string> repo_prefix() {
  auto name = current_dir_name();
  if (!name) return std::nullopt;
  return sanitize_repo_prefix(*name);
}

// Characters outside the id alphabet are removed, not replaced: "my.repo v2" becomes "myrepov2",
// and "..." leaves nothing.
std::optional<std::string> sanitize_repo_prefix(std::string_view name) {
  std::string out;
  for (char c : name)
    if (common::id_validate::is_id_char(c)) out += c;
  if (out.empty()) return std::nullopt;
  // 52 plus the hyphen and the 11 characters of "bug-handler", the longest starter name, makes 64,
  // the longest id allowed. A longer starter name needs a smaller cut here.
  if (out.size() > 52) out.resize(52);
  return out;
}

std::string starter_label(const std::optional<std::string>& prefix, std::string_view name) {
  return prefix ? fmt::format("{}-{}", *prefix, name) : std::string(name);
}

}  // namespace live::pick_spec
