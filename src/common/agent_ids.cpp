/*
 * Keeps a JSON record of agent ids, each with the time it was last active, plus the id last used.
 * Reading is lenient: a missing, unreadable or malformed file gives an empty state, and elements
 * without a valid id are dropped. A bump reads the whole file, changes one entry in memory and
 * writes everything back in the version 2 layout, so a list of plain strings becomes a list of
 * objects on its first bump.
 */
#include "common/agent_ids.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace common::agent_ids {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr char kMalformed[] = "[agent_ids] malformed JSON at {}: {} \u2014 treating as empty\n";
// Seconds of 9999-12-31T23:59:59Z, the last instant the four-digit year can show.
constexpr std::int64_t kLastShownSecond = 253402300799;

bool valid_id(std::string_view id) { return common::id_validate::validate_id(id).has_value(); }

// A version that is absent, negative, fractional or not a number counts as 1.
std::uint32_t read_version(const ordered_json& object) {
  auto it = object.find("version");
  if (it == object.end()) return 1;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  return 1;
}

// A missing key and a value of another type both give "", so callers test only for emptiness.
std::string read_string(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The entry an element of `ids` gives, when it gives one.
std::optional<AgentEntry> read_entry(const ordered_json& element, const std::string& fallback) {
  // A bare string is an id with no time of its own, so it takes the fallback.
  if (element.is_string()) return AgentEntry{element.get<std::string>(), fallback};
  if (!element.is_object()) return std::nullopt;
  std::string id = read_string(element, "id");
  if (id.empty()) return std::nullopt;
  std::string last_active = read_string(element, "last_active");
  return AgentEntry{std::move(id), last_active.empty() ? fallback : std::move(last_active)};
}

}  // namespace

AgentIdsState read_from(const fs::path& path) {
  std::error_code ec;
  // With the error code passed, a failed existence check reads as absent instead of throwing.
  if (!fs::exists(path, ec)) return {};
  auto text = common::utf8::read_file(path);
  if (!text) return {};
  auto doc = common::json::parse(*text);
  if (!doc) {
    common::diagnostics::err(fmt::format(kMalformed, common::utf8::from_path(path), doc.error()));
    return {};
  }
  const ordered_json& value = doc->value;
  AgentIdsState state;
  // Well-formed JSON of another shape, such as a top-level array, yields no ids and no diagnostic.
  if (!value.is_object()) {
    state.version = 1;
    return state;
  }
  state.version = read_version(value);
  state.last_used = read_string(value, "last_used");
  // Checked for form only: it may name an id that is not in the list.
  if (!valid_id(state.last_used)) state.last_used.clear();
  auto ids = value.find("ids");
  if (ids == value.end() || !ids->is_array()) return state;
  // Taken once, so every undated entry gets the same time.
  const std::string fallback = mtime_iso(path);
  for (const auto& element : *ids) {
    auto entry = read_entry(element, fallback);
    if (entry && valid_id(entry->id)) state.ids.push_back(std::move(*entry));
  }
  return state;
}

std::expected<void, std::string> write_to(const fs::path& path, const AgentIdsState& state) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, which create_directories would reject.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", common::utf8::from_path(parent), ec.message()));
  }
  ordered_json ids = ordered_json::array();
  for (const auto& entry : state.ids) {
    ordered_json item = ordered_json::object();
    item["id"] = entry.id;
    item["last_active"] = entry.last_active;
    ids.push_back(std::move(item));
  }
  ordered_json object = ordered_json::object();
  // Fixed at 2 whatever state.version holds, since the entries above are written as objects.
  object["version"] = 2;
  object["ids"] = std::move(ids);
  object["last_used"] = state.last_used;
  // Invalid UTF-8 is written as U+FFFD; the default handler would throw.
  const std::string text = object.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  return common::atomic_file::write(path, text);
}

// An invalid id returns before the file is touched. After an absent or malformed file, the result
// holds just this id. A failed write is not reported to the caller.
void bump(const fs::path& path, std::string_view id, BumpKind kind) {
  if (!valid_id(id)) return;
  AgentIdsState state = read_from(path);
  const std::string now = now_iso();
  bool found = false;
  for (auto& entry : state.ids) {
    if (entry.id == id) {
      entry.last_active = now;
      found = true;
      break;
    }
  }
  if (!found) state.ids.push_back(AgentEntry{std::string(id), now});
  // Other kinds refresh the entry's time but leave last_used alone.
  if (kind == BumpKind::Start || kind == BumpKind::Revive) state.last_used = std::string(id);
  state.version = 2;
  (void)write_to(path, state);
}

// Relative, so it follows the process's current directory.
fs::path project_agent_ids_path() { return fs::path(".claude/LIVE_AGENT_IDS.json"); }

AgentIdsState read_project() { return read_from(project_agent_ids_path()); }

void bump_project(std::string_view id, BumpKind kind) { bump(project_agent_ids_path(), id, kind); }

// Unparsable text gives 0, the same as the 1970 epoch, so it compares as very old.
std::int64_t iso_to_epoch(std::string_view text) { return common::time::parse_rfc3339(text).value_or(0); }

std::string now_iso() { return common::time::format_utc_z(common::time::now_secs()); }

// An unreadable or pre-1970 time becomes second 0; one past the limit, such as 253402300800,
// becomes the current time.
std::string mtime_iso(const fs::path& path) {
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  std::int64_t secs = 0;
  if (!ec) {
    auto sys = std::chrono::file_clock::to_sys(mtime);
    secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    if (secs < 0) secs = 0;
  }
  if (secs > kLastShownSecond) return now_iso();
  return common::time::format_utc_z(secs);
}

}  // namespace common::agent_ids
