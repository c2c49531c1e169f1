#pragma once
// The perch record stored in each perch's info.json, and its value types.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common::types {

// The pid member: a process id, or a text such as "BUSY" once the listener has gone away.
class PidValue {
 public:
  // A numeric process id.
  static PidValue Number(std::uint32_t pid) { return PidValue(pid); }
  // A text; only a number ever yields a pid.
  static PidValue Text(std::string text) { return PidValue(std::move(text)); }

  bool is_number() const { return std::holds_alternative<std::uint32_t>(value_); }
  bool is_text() const { return !is_number(); }
  // The process id; nullopt for a text.
  std::optional<std::uint32_t> number() const;
  // The text; nullopt for a number.
  std::optional<std::string> text() const;

  bool operator==(const PidValue&) const = default;

 private:
  explicit PidValue(std::variant<std::uint32_t, std::string> v) : value_(std::move(v)) {}
  std::variant<std::uint32_t, std::string> value_;
};

// The role of a perch; stored as its lower-case word.
enum class PerchState { Listener = 0, Capsule = 1, Live = 2, Psyche = 3, Spine = 4, Touch = 5, Working = 6 };

// "listener", "capsule", "live", "psyche", "spine", "touch" or "working".
std::string_view perch_state_word(PerchState state);
// The state whose word equals `word` exactly (case-sensitive); nullopt otherwise.
std::optional<PerchState> parse_perch_state(std::string_view word);

// The record of one perch. Field order is the member order of its JSON text.
struct InfoJson {
  std::string yav_id;
  std::string started;
  std::string mode;
  PidValue pid = PidValue::Number(0);
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<std::string> project_history;
  // When the processes at `pid` and `parent_pid` began (platform::process::start_stamp), kept
  // beside them so a later holder of either id is not taken for them. Written after the members
  // above; a value that is not an unsigned integer reads as absent, as in a record of an older
  // version, which has neither.
  std::optional<std::uint64_t> pid_start;
  std::optional<std::uint64_t> parent_pid_start;

  // A fresh record: `started` is format_timestamp now, pid a number, no parent/agent id, no history.
  // Validates nothing and never fails.
  static InfoJson make(std::string yav_id, std::string mode, std::uint32_t pid, std::string session_id,
                       PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  // Compact JSON object in field order, absent/empty optional members left out, no line end.
  // Never fails: ill-formed UTF-8 in a text is written as U+FFFD.
  std::string to_json() const;

  // Strict reading: one object, required members present, known members not repeated, exact
  // types. Unknown members are skipped. Error: a one-line description ("missing field `started`").
  static std::expected<InfoJson, std::string> from_json(std::string_view text);

  bool operator==(const InfoJson&) const = default;

  // Sets `pid` to this process with its start.
  void set_own_pid();
  // Sets `parent_pid` to `parent` with its start (absent when it cannot be read).
  void set_parent(std::uint32_t parent);
};

// The one writer of perch records: replaces the record file at `path` (<yavery>/<id>/info.json)
// with `text` atomically, then moves the perch mark of that yavery directory, written or not.
// A pid or parent_pid written without its start is written only by a process that sees it run,
// so a younger process at the id has taken it over: a record that goes on naming such an id as
// the replaced one did keeps that file's time, the time the id was written.
// Error: the failed step's message.
std::expected<void, std::string> write_record_text(const std::filesystem::path& path, std::string_view text);
// write_record_text with `info.to_json()`.
std::expected<void, std::string> write_info_file(const std::filesystem::path& path, const InfoJson& info);
// The record in the file at `path`; nullopt when missing, unreadable, not UTF-8 or not a record.
std::optional<InfoJson> read_info_file(const std::filesystem::path& path);

// write_info_file on info_file(id); the perch directory must exist already (it is not created).
std::expected<void, std::string> write_info(std::string_view id, const InfoJson& info);
// read_info_file on info_file(id).
std::optional<InfoJson> read_info(std::string_view id);

// Every perch directory in yavery with a readable record, as (id, record), in listing order.
std::vector<std::pair<std::string, InfoJson>> enumerate_perches();

}  // namespace common::types
