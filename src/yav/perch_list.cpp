/*
 * Both commands share one path: each recorded perch becomes a finished text row, a predicate
 * decides whether it stays, and the kept rows are sorted, laid out as one string and written at
 * once. The two entry points differ in that predicate and in what they prepare for it. Because the
 * predicate sees the finished row, the online state it tests is the same one the table shows.
 */
#include "yav/perch_list.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/list_filter.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "platform/clock.hpp"

namespace yav::perch_list {

namespace {

using common::time::fixed_digits;

Row make_row(const std::string& id, const common::types::InfoJson& info, std::int64_t now) {
  auto started = parse_started(info.started);
  return Row{id, std::string(common::types::perch_state_word(info.state)), common::yavery::is_perch_online(id),
             started ? common::time::relative_time(*started, now) : "?"};
}

// Prints the perches that `keep` accepts, sorted by id.
template <class Keep>
void print_perches(Keep keep) {
  // Read once, so the ages of all rows are measured from the same moment.
  const std::int64_t now = common::time::now_secs();
  std::vector<Row> rows;
  for (const auto& [id, info] : common::types::enumerate_perches()) {
    Row row = make_row(id, info, now);
    if (keep(row)) rows.push_back(std::move(row));
  }
  std::ranges::sort(rows, {}, &Row::id);
  (void)common::diagnostics::out(render(rows));
}

}  // namespace

std::optional<std::int64_t> parse_started(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS LABEL"
  if (text.size() < 21 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != ' ')
    return std::nullopt;
  auto year = fixed_digits(text, 0, 4), month = fixed_digits(text, 5, 2), day = fixed_digits(text, 8, 2);
  auto hour = fixed_digits(text, 11, 2), minute = fixed_digits(text, 14, 2), second = fixed_digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The size check above leaves at least one character after the space at index 19, so this is
  // never empty.
  const std::string_view label = text.substr(20);
  std::int64_t offset;
  if (label == "PST") offset = -8 * 3600;
  else if (label == "PDT") offset = -7 * 3600;
  else if (label == "PT") offset = platform::clock::to_local(common::time::now_secs()).utc_offset_secs;
  else return std::nullopt;
  auto local = common::time::civil_seconds({*year, *month, *day, *hour, *minute, *second});
  if (!local) return std::nullopt;
  // Local time is UTC plus the offset, so the offset is taken away: "2026-01-01 00:00:00 PST" has
  // -28800, which gives 08:00:00 UTC, 1767254400.
  return *local - offset;
}

std::string render(const std::vector<Row>& rows) {
  if (rows.empty()) return fmt::format("{}\n", kNoPerches);
  using Line = std::array<std::string, 4>;
  std::vector<Line> lines{{"ID", "STATE", "STATUS", "STARTED"}};
  for (const auto& row : rows) lines.push_back({row.id, row.state, row.online ? "online" : "offline", row.age});
  // The header is among the measured lines, so a column is never narrower than its title.
  std::array<std::size_t, 4> width{};
  for (const auto& line : lines)
    for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  std::string out;
  for (const auto& line : lines) {
    // The last column is left out of the padding, so no line ends in fill blanks.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) out += fmt::format("{:<{}}  ", line[i], width[i]);
    out += line.back();
    out += '\n';
  }
  return out;
}

int run_list(bool all, bool offline, bool here) {
  const auto mode = common::list_filter::from_flags(all, offline);
  std::vector<std::string> names;
  if (here) names = common::yavery::derive_current_repo_names();
  print_perches([&](const Row& row) {
    const bool by_mode =
        row.online ? common::list_filter::shows_online(mode) : common::list_filter::shows_offline(mode);
    if (!by_mode) return false;
    // Reached only by rows the mode accepts, which spares the others the history lookup.
    return !here || common::yavery::perch_has_any_repo_history(row.id, names);
  });
  return 0;
}

int run_list_working(const std::optional<std::string>& self_id) {
  if (self_id) {
    if (auto valid = common::id_validate::validate_id(*self_id); !valid) {
      common::diagnostics::err_line("error: " + valid.error().message());
      return 1;
    }
  }
  // Left empty without an id; the predicate then returns before using it.
  const std::string prefix = self_id ? *self_id + "-w" : "";
  print_perches([&](const Row& row) {
    if (!row.online || !common::yavery::is_worker_perch(row.id)) return false;
    if (!self_id) return true;
    // <self_id>-w<digits>: the part after the prefix must be digits only.
    if (!row.id.starts_with(prefix) || row.id.size() == prefix.size()) return false;
    // all_of holds for an empty range, hence the size test above for a bare prefix. With self_id
    // "ab", "ab-w12" leaves "12" and is kept, while "ab-w1-w2" leaves "1-w2" and is dropped.
    return std::ranges::all_of(row.id.substr(prefix.size()), [](char c) { return c >= '0' && c <= '9'; });
  });
  return 0;
}

}  // namespace yav::perch_list
