/*
 * Gathers one row per live agent from perch records and wrapper pid files and prints the rows as
 * padded text tables. Both commands take their rows from collect_agents, apply their own filter,
 * put a header line first and hand the lines to render_table. The header counts as a line, so a
 * table of size 1 has no agents and a fixed message is printed instead.
 */
#include "live/list.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/list_filter.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "live/start.hpp"
#include "yav/perch_list.hpp"

namespace live::list {

namespace fs = std::filesystem;

namespace {

// The info file decides whether there is a perch at all; is_perch_online is asked only once it
// exists. A file system error goes into `ec` and counts as no perch.
std::string perch_status(const std::string& id) {
  std::error_code ec;
  if (!fs::exists(common::yavery::info_file(id), ec)) return "-";
  return common::yavery::is_perch_online(id) ? "online" : "offline";
}

std::optional<std::string> started_age(const std::string& id, std::int64_t now) {
  auto info = common::types::read_info(id);
  if (!info) return std::nullopt;
  auto started = yav::perch_list::parse_started(info->started);
  if (!started) return std::nullopt;
  return common::time::relative_time(*started, now);
}

// A running pid wins. "dead" is reached only when no running wrapper was found but its pid file is
// still there.
std::string wrapper_status(const std::string& id) {
  if (auto pid = live::start::running_wrapper_pid(id)) return std::to_string(*pid);
  std::error_code ec;
  return fs::exists(live::start::psyche_wrapper_pid_file(id), ec) ? "dead" : "-";
}

}  // namespace

// Two passes: the first finds each column's widest cell, the second pads to it. With the rows
// {"ID", "SELF"} and {"scout", "-"} column 0 is 5 wide, so "ID" gets 3 spaces of padding and then
// the 2 separating ones. Rows may differ in length.
std::string render_table(const std::vector<std::vector<std::string>>& lines) {
  std::vector<std::size_t> width;
  for (const auto& line : lines) {
    if (width.size() < line.size()) width.resize(line.size(), 0);
    for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  std::string out;
  for (const auto& line : lines) {
    // The last cell is added unpadded, so lines carry no trailing padding. Writing `i + 1 < size`
    // also keeps an empty line from wrapping the unsigned size below zero.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) out += fmt::format("{:<{}}  ", line[i], width[i]);
    if (!line.empty()) out += line.back();
    out += '\n';
  }
  return out;
}

std::vector<AgentRow> collect_agents() {
  const auto now = common::time::now_secs();
  std::vector<AgentRow> rows;
  for (const std::string& id : live::start::live_agent_ids()) {
    const std::string psyche = common::id_validate::psyche_id(id);
    AgentRow row;
    row.id = id;
    row.self = perch_status(id);
    row.psyche = perch_status(psyche);
    row.wrapper = wrapper_status(id);
    // The Self's start is preferred. The argument of value_or is evaluated in any case, so the
    // Psyche's record is read even when the Self has an age.
    row.age = started_age(id, now).value_or(started_age(psyche, now).value_or("?"));
    // A wrapper text other than "-" and "dead" is a pid, so an agent with its Self offline and
    // wrapper "4312" still counts as online.
    row.online = row.self == "online" || (row.wrapper != "-" && row.wrapper != "dead");
    rows.push_back(std::move(row));
  }
  return rows;
}

int run_list(bool all, bool offline, bool here) {
  const auto mode = common::list_filter::from_flags(all, offline);
  std::vector<std::string> names;
  if (here) names = common::yavery::derive_current_repo_names();
  std::vector<std::vector<std::string>> lines{{"ID", "SELF", "PSYCHE", "WRAPPER", "STARTED"}};
  for (const AgentRow& row : collect_agents()) {
    const bool by_mode = row.online ? common::list_filter::shows_online(mode) : common::list_filter::shows_offline(mode);
    if (!by_mode) continue;
    // One matching perch is enough: the agent is dropped only when neither its Self nor its Psyche
    // has history in these repositories.
    if (here && !common::yavery::perch_has_any_repo_history(row.id, names) &&
        !common::yavery::perch_has_any_repo_history(common::id_validate::psyche_id(row.id), names))
      continue;
    lines.push_back({row.id, row.self, row.psyche, row.wrapper, row.age});
  }
  (void)common::diagnostics::out(lines.size() == 1 ? fmt::format("{}\n", kNoLiveAgents) : render_table(lines));
  return 0;
}

int run_list_psyches() {
  std::vector<std::vector<std::string>> lines{{"ID", "SELF", "WRAPPER", "PERCH", "STARTED"}};
  for (const AgentRow& row : collect_agents()) {
    // A "dead" wrapper still gives a line; only an agent with neither Psyche perch nor pid file is
    // left out.
    if (row.psyche == "-" && row.wrapper == "-") continue;
    const auto now = common::time::now_secs();
    const std::string psyche = common::id_validate::psyche_id(row.id);
    // The age here is the Psyche's own, without the fallback between perches that row.age has.
    lines.push_back({psyche, row.id, row.wrapper, row.psyche, started_age(psyche, now).value_or("?")});
  }
  (void)common::diagnostics::out(lines.size() == 1 ? fmt::format("{}\n", kNoPsyches) : render_table(lines));
  return 0;
}

}  // namespace live::list
