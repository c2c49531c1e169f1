// The status record: read strictly (the history numbers its commits by it), written atomically.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"

namespace live::context {

namespace {

using nlohmann::ordered_json;

std::optional<PsycheStatus> from_values(const ordered_json& generation, const ordered_json& session_name,
                                        const ordered_json& last_started) {
  auto gen = common::json::as_u32(generation);
  // The types are checked before get<std::string>(), which throws on any other type; a wrong type
  // thus ends as nullopt.
  if (!gen || !session_name.is_string() || !last_started.is_string()) return std::nullopt;
  return PsycheStatus{*gen, session_name.get<std::string>(), last_started.get<std::string>()};
}

}  // namespace

// Puts the id into the file name unchecked; the reader and the writer below validate it first.
fs::path psyche_status_path(std::string_view self_id) {
  return common::yavery::status_dir() / common::utf8::to_path(fmt::format("{}.json", self_id));
}

// Takes two forms: an array in fixed order, such as [3, "name", "time"], or an object with the
// three named keys in any order. Further keys in an object are ignored, further array elements are
// not.
std::optional<PsycheStatus> parse_psyche_status(std::string_view text) {
  auto doc = common::json::parse(text);
  if (!doc) return std::nullopt;
  const ordered_json& v = doc->value;
  if (v.is_array()) {
    // Must come before the indexing: operator[] on a const array does not check its bounds.
    if (v.size() != 3) return std::nullopt;
    return from_values(v[0], v[1], v[2]);
  }
  // With a repeated key, find would silently settle on one of the values, so a reported duplicate
  // refuses the record.
  if (!v.is_object() || doc->first_duplicate_in("") != nullptr) return std::nullopt;
  auto g = v.find("generation");
  auto s = v.find("session_name");
  auto l = v.find("last_started");
  if (g == v.end() || s == v.end() || l == v.end()) return std::nullopt;
  return from_values(*g, *s, *l);
}

// A bad id, an unreadable file and a malformed record all give nullopt; git_commit_context then
// counts the save under generation 1.
std::optional<PsycheStatus> read_psyche_status(std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return std::nullopt;
  auto text = common::utf8::read_file(psyche_status_path(self_id));
  if (!text) return std::nullopt;
  return parse_psyche_status(*text);
}

std::expected<void, std::string> write_psyche_status(std::string_view self_id, const PsycheStatus& status) {
  if (auto valid = common::id_validate::validate_id(self_id); !valid) return std::unexpected(valid.error().message());
  ordered_json j;
  j["generation"] = status.generation;
  j["session_name"] = status.session_name;
  j["last_started"] = status.last_started;
  // Written on one line in the object form, which parse_psyche_status reads back. The replace
  // handler turns invalid UTF-8 in a string into U+FFFD; the default one would throw out of a
  // function that reports failure by its result.
  return common::atomic_file::write(psyche_status_path(self_id),
                                    j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace live::context
