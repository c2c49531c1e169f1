/*
 * Checks ids by length and byte, and converts between an id and its "-psyche" form by adding or
 * cutting a fixed suffix. The conversions validate nothing themselves: a 60-byte id gives one of
 * 67 bytes, which validate_id then refuses for its length.
 */
#include "common/id_validate.hpp"

namespace common::id_validate {

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";

}  // namespace

std::string InvalidIdError::message() const { return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}"; }

std::expected<void, InvalidIdError> validate_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return std::unexpected(InvalidIdError{std::string(id)});
  for (char c : id)
    if (!is_id_char(c)) return std::unexpected(InvalidIdError{std::string(id)});
  return {};
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string psyche_id(std::string_view self_id) { return std::string(self_id).append(kPsycheSuffix); }

std::optional<std::string_view> self_of_psyche(std::string_view id) {
  // The size test refuses the bare suffix, which would leave an empty id; "a-psyche" has 8 bytes
  // and gives back the first one.
  if (!id.ends_with(kPsycheSuffix) || id.size() == kPsycheSuffix.size()) return std::nullopt;
  return id.substr(0, id.size() - kPsycheSuffix.size());
}

bool is_claude_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // These positions split the hex digits into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace common::id_validate
