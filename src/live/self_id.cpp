/*
 * Settles which id a live command acts for and reports broken id rules as optional messages, where
 * no value means valid. A given id that fails is an error; the session's perch is not tried in its
 * place.
 */
#include "live/self_id.hpp"

#include "common/id_validate.hpp"
#include "common/session_perch.hpp"

namespace live {

std::optional<std::string> invalid_id_message(std::string_view id) {
  if (auto valid = common::id_validate::validate_id(id); !valid) return valid.error().message();
  return std::nullopt;
}

std::optional<std::string> invalid_live_id_message(std::string_view id) {
  if (auto bad = invalid_id_message(id)) return bad;
  // The suffix adds 7 characters: with a limit of 64, an id of 58 passes alone but fails here at
  // 65.
  return invalid_id_message(common::id_validate::psyche_id(id));
}

std::expected<std::string, std::string> resolve_self_id(const std::optional<std::string>& given) {
  if (given) {
    if (auto bad = invalid_id_message(*given)) return std::unexpected("error: " + *bad);
    return *given;
  }
  if (auto perch = common::session_perch::resolve_session_perch(std::nullopt)) return *perch;
  return std::unexpected(std::string(kNoSelfPerch));
}

}  // namespace live
