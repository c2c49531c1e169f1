/*
 * Turns the hook's JSON input into small records and builds the shell export lines and the JSON
 * reply. The parse functions share one key reader and return nullopt for spoiled input, which is
 * distinct from a record whose fields are absent.
 */
#include "hooks/session_start_io.hpp"

#include <fmt/format.h>

#include "common/hook_input.hpp"
#include "common/hook_output.hpp"
#include "common/utf8.hpp"

namespace hooks::session_start_io {

namespace {

constexpr std::string_view kFallbackLine =
    "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"\"}}\n";

struct SourceKeys {
  std::optional<std::string> source, agent_type;
};

// The values come back in the order of the requested keys, so the indexes below must follow that
// list.
std::optional<SourceKeys> read_source_keys(std::string_view text) {
  auto values = common::hook_input::read_text_keys(text, {"source", "agent_type"});
  if (!values) return std::nullopt;
  return SourceKeys{std::move((*values)[0]), std::move((*values)[1])};
}

}  // namespace

std::optional<SessionInput> SessionInput::parse(std::string_view text) {
  auto values = common::hook_input::read_text_keys(text, {"session_id"});
  if (!values) return std::nullopt;
  SessionInput input;
  // An empty id is treated like a missing one: {"session_id":""} gives a record without an id, not
  // nullopt.
  if ((*values)[0] && !(*values)[0]->empty()) input.session_id = std::move((*values)[0]);
  return input;
}

std::optional<SourceInput> SourceInput::parse(std::string_view text) {
  auto keys = read_source_keys(text);
  if (!keys) return std::nullopt;
  return SourceInput{std::move(keys->source), std::move(keys->agent_type)};
}

std::optional<Raw> Raw::parse(std::string_view text) {
  auto keys = read_source_keys(text);
  if (!keys) return std::nullopt;
  return Raw{std::move(keys->source), std::move(keys->agent_type)};
}

std::string slashed(const std::filesystem::path& exe) {
  std::string text = common::utf8::from_path(exe);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// settings_sync finds this line by its exact beginning, `export YAV="`, and reads up to the next
// quote; change both together.
std::string yav_export_line(const std::filesystem::path& exe) { return fmt::format("export YAV=\"{}\"\n", slashed(exe)); }

// settings_sync derives LIVE on its own as the YAV value plus " live", so the two must stay alike.
std::string live_export_line(const std::filesystem::path& exe) {
  return fmt::format("export LIVE=\"{} live\"\n", slashed(exe));
}

std::string session_id_export_line(std::string_view session_id) {
  return fmt::format("export YAV_SESSION_ID=\"{}\"\n", session_id);
}

std::string output_line(std::string_view context) {
  if (auto line = common::hook_output::output_line("SessionStart", context)) return *line;
  return std::string(kFallbackLine);
}

}  // namespace hooks::session_start_io
