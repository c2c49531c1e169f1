/*
 * Turns InfoJson records into JSON text and back, and keeps them in info files. Reading goes
 * through from_document, which stops at the first field that does not fit and returns its error
 * text; the file readers reduce such an error to nullopt. Writing goes through to_json and
 * write_record_text, which settles the file's modification time, replaces the file and then moves
 * the perch mark. A process id is paired with a start stamp, and both directions drop a stamp that
 * has no numeric id beside it.
 */
#include "common/types.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"

namespace common::types {

namespace {

using nlohmann::ordered_json;

// Indexed by the enumerator's value in both directions, so this order must match PerchState; a
// mismatch would write one state under another's word.
constexpr std::array<std::string_view, 7> kStateWords = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// The first six keys are the required ones, and from_document relies on that position. All the
// keys listed are refused when repeated; the two start stamps are not listed, so that check passes
// over them.
constexpr std::array<std::string_view, 11> kKeys = {"yav_id",    "started",   "mode",     "pid",
                                                    "session_id", "state",     "parent_pid", "parent_id",
                                                    "agent_id",  "cwd",       "project_history"};

constexpr std::string_view kPidMismatch = "data did not match any variant of untagged enum PidValue";

// What a value is, in the words of the reading errors ("integer `5`", "string \"x\"", "map").
std::string describe(const ordered_json& v) {
  // Scalars are shown with their value, strings quoted and escaped by dump(); containers are only
  // named, so an error never carries a whole array or object.
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case ordered_json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case ordered_json::value_t::string: return fmt::format("string {}", v.dump());
    case ordered_json::value_t::array: return "sequence";
    case ordered_json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const ordered_json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::string, std::string> read_string(const ordered_json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// A missing member and an explicit null both read as no value; anything else that is not a string
// is an error.
std::expected<std::optional<std::string>, std::string> read_optional_string(const ordered_json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = read_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// The number form is tried first, then text. A value that fits neither gets one fixed message that
// does not describe it, unlike the other readers.
std::expected<PidValue, std::string> read_pid(const ordered_json& v) {
  if (auto n = common::json::as_u32(v)) return PidValue::Number(*n);
  if (v.is_string()) return PidValue::Text(v.get<std::string>());
  return std::unexpected(std::string(kPidMismatch));
}

std::expected<PerchState, std::string> read_state(const ordered_json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "enum PerchState"));
  const auto& word = v.get_ref<const std::string&>();
  if (auto s = parse_perch_state(word)) return *s;
  // The message spells out the words of kStateWords by hand, so a new state has to be added in
  // both places.
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `listener`, `capsule`, `live`, `psyche`, `spine`, `touch`, `working`",
      word));
}

std::expected<std::optional<std::uint32_t>, std::string> read_parent_pid(const ordered_json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>{};
  if (auto n = common::json::as_u32(*v)) return std::optional<std::uint32_t>(*n);
  // An integer outside the range is a bad value, not a bad type: -1 gives "invalid value: integer
  // `-1`, expected u32", while an array gives "invalid type: sequence, expected u32".
  if (v->is_number_integer() || v->is_number_unsigned())
    return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(*v)));
  return std::unexpected(invalid_type(*v, "u32"));
}

std::expected<std::vector<std::string>, std::string> read_history(const ordered_json* v) {
  std::vector<std::string> out;
  // Only a missing member means an empty history; an explicit null fails as "invalid type: null,
  // expected a sequence", and one item that is not a string fails the whole list.
  if (v == nullptr) return out;
  if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence"));
  for (const auto& item : *v) {
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> PidValue::number() const {
  if (const auto* n = std::get_if<std::uint32_t>(&value_)) return *n;
  return std::nullopt;
}

std::optional<std::string> PidValue::text() const {
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  return std::nullopt;
}

// at() throws for a value outside the table instead of reading past it.
std::string_view perch_state_word(PerchState state) { return kStateWords.at(static_cast<std::size_t>(state)); }

// The match is exact, case included; the index found is the enumerator's value.
std::optional<PerchState> parse_perch_state(std::string_view word) {
  for (std::size_t i = 0; i < kStateWords.size(); ++i)
    if (kStateWords[i] == word) return static_cast<PerchState>(i);
  return std::nullopt;
}

// Stamps the record with the current local time but sets neither start stamp, even when `pid` is
// this process. set_own_pid and set_parent are what pair an id with its stamp.
InfoJson InfoJson::make(std::string yav_id, std::string mode, std::uint32_t pid, std::string session_id,
                        PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson info;
  info.yav_id = std::move(yav_id);
  info.started = time::format_timestamp();
  info.mode = std::move(mode);
  info.pid = PidValue::Number(pid);
  info.session_id = std::move(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

// Replaces id and stamp together, so that a stamp taken for an earlier pid cannot stay beside the
// new one.
void InfoJson::set_own_pid() {
  pid = PidValue::Number(platform::process::current_pid());
  pid_start = platform::process::start_stamp(platform::process::current_pid());
}

void InfoJson::set_parent(std::uint32_t parent) {
  parent_pid = parent;
  parent_pid_start = platform::process::start_stamp(parent);
}

std::string InfoJson::to_json() const {
  // Sanitised first, so the strict dump below cannot throw.
  auto text = [](const std::string& s) { return ordered_json(utf8::sanitize(s)); };
  // The ordered object keeps insertion order, so the order of the assignments below is the order
  // of the fields in the file.
  ordered_json j = ordered_json::object();
  j["yav_id"] = text(yav_id);
  j["started"] = text(started);
  j["mode"] = text(mode);
  // Relies on a pid holding either a number or text: text() is dereferenced only when number()
  // came back empty.
  if (auto n = pid.number()) j["pid"] = *n;
  else j["pid"] = text(*pid.text());
  j["session_id"] = text(session_id);
  j["state"] = std::string(perch_state_word(state));
  // Optional fields without a value are left out, not written as null; from_document reads their
  // absence back as no value.
  if (parent_pid) j["parent_pid"] = *parent_pid;
  if (parent_id) j["parent_id"] = text(*parent_id);
  if (agent_id) j["agent_id"] = text(*agent_id);
  if (cwd) j["cwd"] = text(*cwd);
  // An empty history is omitted as well, and read_history turns the missing member back into an
  // empty list.
  if (!project_history.empty()) {
    ordered_json arr = ordered_json::array();
    for (const auto& name : project_history) arr.push_back(text(name));
    j["project_history"] = std::move(arr);
  }
  // A start without its id would vouch for whatever holds the id next.
  if (pid_start && pid.is_number()) j["pid_start"] = *pid_start;
  if (parent_pid_start && parent_pid) j["parent_pid_start"] = *parent_pid_start;
  return j.dump();
}

namespace {

// Checks run in a fixed order: object, repeated keys, missing keys, then the values field by
// field. A document with a boolean `mode` and no `state` therefore reports the missing `state`.
// Keys not known here are ignored, so they are lost when the record is written again from the
// InfoJson.
std::expected<InfoJson, std::string> from_document(const json::Document& doc) {
  const ordered_json& obj = doc.value;
  if (!obj.is_object()) return std::unexpected(invalid_type(obj, "struct InfoJson"));

  for (const auto& dup : doc.duplicates) {
    if (!dup.object.empty()) continue;
    for (auto key : kKeys)
      if (dup.key == key) return std::unexpected(fmt::format("duplicate field `{}`", key));
  }

  // Returns a pointer into the document, valid while `doc` lives. Null means the key is absent; a
  // JSON null yields a pointer to a null value.
  auto member = [&obj](std::string_view key) -> const ordered_json* {
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
  };
  // Covers the required head of kKeys. The unchecked dereferences of member() below depend on this
  // loop having passed.
  for (std::size_t i = 0; i < 6; ++i)
    if (member(kKeys[i]) == nullptr) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));

  InfoJson info;
  auto fail = [](const std::string& e) { return std::unexpected(e); };
  if (auto v = read_string(*member("yav_id"))) info.yav_id = std::move(*v);
  else return fail(v.error());
  if (auto v = read_string(*member("started"))) info.started = std::move(*v);
  else return fail(v.error());
  if (auto v = read_string(*member("mode"))) info.mode = std::move(*v);
  else return fail(v.error());
  if (auto v = read_pid(*member("pid"))) info.pid = std::move(*v);
  else return fail(v.error());
  if (auto v = read_string(*member("session_id"))) info.session_id = std::move(*v);
  else return fail(v.error());
  if (auto v = read_state(*member("state"))) info.state = *v;
  else return fail(v.error());
  if (auto v = read_parent_pid(member("parent_pid"))) info.parent_pid = *v;
  else return fail(v.error());
  if (auto v = read_optional_string(member("parent_id"))) info.parent_id = std::move(*v);
  else return fail(v.error());
  if (auto v = read_optional_string(member("agent_id"))) info.agent_id = std::move(*v);
  else return fail(v.error());
  if (auto v = read_optional_string(member("cwd"))) info.cwd = std::move(*v);
  else return fail(v.error());
  if (auto v = read_history(member("project_history"))) info.project_history = std::move(*v);
  else return fail(v.error());
  // Stamps are read leniently: a missing, negative or non-numeric one counts as absent and does
  // not fail the record, which then simply names a pid without its start.
  auto start = [&member](std::string_view key) -> std::optional<std::uint64_t> {
    const ordered_json* v = member(key);
    if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
  };
  // A stamp beside a textual pid, or without a parent pid, is dropped even if the file has one,
  // matching what to_json writes.
  if (info.pid.is_number()) info.pid_start = start("pid_start");
  if (info.parent_pid) info.parent_pid_start = start("parent_pid_start");
  return info;
}

}  // namespace

std::expected<InfoJson, std::string> InfoJson::from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return from_document(*doc);
}

namespace {

// A pid kept without its start is told from a younger holder of its id by the time its record was
// written (process::named_by_record): a record written again that goes on naming such a pid (a
// session patch, a start adopting the record) keeps the time of the file it replaces, so that
// time stays the time the pid was written. nullopt: the new record is dated as written.
std::optional<std::filesystem::file_time_type> kept_time(const std::filesystem::path& path, std::string_view text) {
  // The text is parsed again because write_record_text accepts any text; one that does not read as
  // a record has no pid to protect.
  auto next = InfoJson::from_json(text);
  if (!next) return std::nullopt;
  const bool pid_bare = next->pid.is_number() && !next->pid_start;
  const bool parent_bare = next->parent_pid && !next->parent_pid_start;
  if (!pid_bare && !parent_bare) return std::nullopt;
  auto old = read_info_file(path);
  if (!old) return std::nullopt;
  // Both records must name the same number without a stamp. With an old bare pid of 4120, a new
  // bare 4120 keeps the old time, while 5000 or a 4120 that now has its stamp does not count as
  // kept.
  const bool pid_kept = pid_bare && !old->pid_start && old->pid.number() == next->pid.number();
  const bool parent_kept = parent_bare && !old->parent_pid_start && old->parent_pid == next->parent_pid;
  // Either id being kept is enough to hold on to the old time.
  if (!pid_kept && !parent_kept) return std::nullopt;
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

}  // namespace

std::expected<void, std::string> write_record_text(const std::filesystem::path& path, std::string_view text) {
  // Must come before the write, which replaces the file whose record and modification time are
  // read here.
  const auto time = kept_time(path, text);
  auto written = time ? atomic_file::write_dated(path, text, *time) : atomic_file::write(path, text);
  // After the record, never before: a hook that read the mark before this record was there must
  // find it changed. Also after a failure, which may have left the record replaced all the same.
  (void)yavery::move_perch_mark(path.parent_path().parent_path());
  // Reports the write alone; the result of moving the mark is discarded.
  return written;
}

std::expected<void, std::string> write_info_file(const std::filesystem::path& path, const InfoJson& info) {
  return write_record_text(path, info.to_json());
}

// A missing file, broken JSON and an invalid field all give nullopt, so a caller cannot tell them
// apart. kept_time and enumerate_perches treat each as there being no record.
std::optional<InfoJson> read_info_file(const std::filesystem::path& path) {
  auto doc = json::parse_file(path);
  if (!doc) return std::nullopt;
  auto info = from_document(*doc);
  if (!info) return std::nullopt;
  return std::move(*info);
}

std::expected<void, std::string> write_info(std::string_view id, const InfoJson& info) {
  return write_info_file(yavery::info_file(id), info);
}

std::optional<InfoJson> read_info(std::string_view id) { return read_info_file(yavery::info_file(id)); }

std::vector<std::pair<std::string, InfoJson>> enumerate_perches() {
  std::vector<std::pair<std::string, InfoJson>> out;
  // A failed directory listing becomes an empty one, so the result looks the same as having no
  // perches.
  for (auto& perch : yavery::perch_dirs(yavery::yavery_dir()).value_or(std::vector<yavery::PerchDir>{})) {
    auto info = read_info_file(perch.dir / yavery::kInfoFileName);
    // A perch whose record cannot be read is left out, and the others are still returned.
    if (info) out.emplace_back(std::move(perch.id), std::move(*info));
  }
  return out;
}

}  // namespace common::types
