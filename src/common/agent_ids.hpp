#pragma once
// The project's live agent id history, .claude/LIVE_AGENT_IDS.json under the current directory:
// which ids ran here, when each was last active, and which was last started or revived. It is
// bookkeeping: reading never fails and the event recorder drops write failures.
//
// The file is repository content, so ids that are not valid agent ids are skipped when it is
// read and therefore never written back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent_ids {

// One known id.
struct AgentEntry {
  std::string id;
  std::string last_active;  // UTC "%Y-%m-%dT%H:%M:%SZ"
  bool operator==(const AgentEntry&) const = default;
};

// The whole file.
struct AgentIdsState {
  std::uint32_t version = 2;  // 1 for a file without a `version` member
  std::vector<AgentEntry> ids;  // in the order ids were first recorded
  std::string last_used;  // the id last started or revived; "" when none
  bool operator==(const AgentIdsState&) const = default;
};

// The event recorded; only Start and Revive set `last_used`.
enum class BumpKind { Start = 0, Revive = 1, ReAttach = 2, Commune = 3, EchoCommune = 4 };

// The normalised content of the file at `path`; the empty state when it is missing, unreadable or
// not UTF-8 (silently) or not JSON (after one line on standard error).
AgentIdsState read_from(const std::filesystem::path& path);

// Creates missing parents and replaces the file atomically with the version 2 layout (pretty, two
// spaces, no final line end). Error: the failed step's message.
std::expected<void, std::string> write_to(const std::filesystem::path& path, const AgentIdsState& state);

// Refreshes (or appends) the entry of `id` with the current time, makes it last_used for Start and
// Revive, and writes the file back. An invalid id and every failure are ignored.
void bump(const std::filesystem::path& path, std::string_view id, BumpKind kind);

// ".claude/LIVE_AGENT_IDS.json", relative to the current directory.
std::filesystem::path project_agent_ids_path();
// read_from of the project's file.
AgentIdsState read_project();
// bump of the project's file.
void bump_project(std::string_view id, BumpKind kind);

// common::time::parse_rfc3339 of the text, 0 when it does not parse.
std::int64_t iso_to_epoch(std::string_view text);
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string now_iso();
// The modification time of the file at `path` in that form; the epoch itself when it cannot be
// read, the current time when it is beyond what the form can show.
std::string mtime_iso(const std::filesystem::path& path);

}  // namespace common::agent_ids
