/*
 * Turns the handoff record into JSON text and back, and moves it through a file that is consumed
 * by reading. write_atomic stores what serialize gives; load_and_delete reads the text, has parse
 * judge it and then removes the file. parse gathers the three values as optionals from either
 * accepted shape and builds a record only when all of them are there, so no caller sees a partly
 * filled one.
 */
#include "common/wrapper_state.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

namespace common::wrapper_state {

namespace {

// Takes integers only: 4294967295 passes, while 4294967296, -1 and 1.0 give nullopt. The range is
// checked before the cast, which would otherwise wrap 4294967296 to generation 0.
std::optional<std::uint32_t> as_gen(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> as_epoch(const nlohmann::ordered_json& v) {
  // Unsigned values go first because is_number_integer is true for them as well.
  // 9223372036854775808 is refused here instead of turning negative in the cast.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string serialize(const WrapperHandoffState& state) {
  nlohmann::ordered_json j;
  j["session_uuid"] = state.session_uuid;
  j["gen"] = state.gen;
  j["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  // The replace handler matters for session_uuid: with the default one, dump throws on ill-formed
  // UTF-8.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<WrapperHandoffState> parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  const auto& v = doc->value;
  std::optional<std::string> uuid;
  std::optional<std::uint32_t> gen;
  std::optional<std::int64_t> epoch;
  if (v.is_array()) {
    if (v.size() != 3 || !v[0].is_string()) return std::nullopt;
    uuid = v[0].get<std::string>();
    gen = as_gen(v[1]);
    epoch = as_epoch(v[2]);
  } else if (v.is_object()) {
    // A repeated member is a second value for one field: not this record.
    for (const auto& dup : doc->duplicates)
      if (dup.object.empty() &&
          (dup.key == "session_uuid" || dup.key == "gen" || dup.key == "last_fresh_launch_epoch"))
        return std::nullopt;
    // A member of the wrong type leaves its optional empty, just as a missing one does, and the
    // check below refuses both.
    if (auto it = v.find("session_uuid"); it != v.end() && it->is_string()) uuid = it->get<std::string>();
    if (auto it = v.find("gen"); it != v.end()) gen = as_gen(*it);
    if (auto it = v.find("last_fresh_launch_epoch"); it != v.end()) epoch = as_epoch(*it);
  }
  if (!uuid || !gen || !epoch) return std::nullopt;
  return WrapperHandoffState{*uuid, *gen, *epoch};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, const WrapperHandoffState& state) {
  return atomic_file::write(target, serialize(state));
}

std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path) {
  auto text = utf8::read_file(path);
  if (!text) return std::nullopt;
  auto state = parse(*text);
  // Used or not, a record that was read must never steer a later start.
  std::error_code ignored;
  // The state is already parsed from memory, so the outcome of the removal does not change what is
  // returned.
  std::filesystem::remove(path, ignored);
  return state;
}

}  // namespace common::wrapper_state
