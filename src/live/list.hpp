#pragma once
// `live list` and `live list-psyches`: aligned tables of the live agents and of their Psyche
// wrappers, in the style of `yav list`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live::list {

inline constexpr std::string_view kNoLiveAgents = "no live agents";
inline constexpr std::string_view kNoPsyches = "no psyches";

// One live agent: its Self perch, its Psyche perch and its wrapper.
struct AgentRow {
  std::string id;
  std::string self;  // "online", "offline" or "-" (no perch)
  std::string psyche;  // the same for <id>-psyche
  std::string wrapper;  // the running wrapper's pid, "dead" for a pid file without one, "-" for none
  std::string age;  // relative_time of the Self record's start (else the Psyche's), "?" when unknown
  bool online = false;  // Self online or its wrapper running
};

// Header and rows with the columns padded to the widest cell, each line ended by a line feed.
std::string render_table(const std::vector<std::vector<std::string>>& lines);

// Every live agent in the home (ids of wrapper pid files, Live perches and Psyche perches), by id.
std::vector<AgentRow> collect_agents();

// `live list`: online agents; `all` adds offline ones, `offline` shows only those; `here` keeps
// agents whose perch history names a repository of the current directory. Returns 0.
int run_list(bool all, bool offline, bool here);

// `live list-psyches`: one line per Psyche (ID, SELF, WRAPPER, PERCH, STARTED). Returns 0.
int run_list_psyches();

}  // namespace live::list
