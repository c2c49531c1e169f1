#pragma once
// The agent id rule: 1 to 64 characters from [A-Za-z0-9_-].
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace common::id_validate {

// The rejected id; its display text is the system's message for it.
struct InvalidIdError {
  std::string id;
  // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
  std::string message() const;
};

// Success when `id` is 1..64 bytes of ASCII letters, digits, '-' and '_'.
std::expected<void, InvalidIdError> validate_id(std::string_view id);

// True for a byte an id may hold: an ASCII letter or digit, '-' or '_'.
bool is_id_char(char c);

// "<self_id>-psyche", the perch of a live agent's Psyche.
std::string psyche_id(std::string_view self_id);

// The <self> of a Psyche perch id "<self>-psyche" (a view into `id`); nullopt for any other id,
// "-psyche" alone among them.
std::optional<std::string_view> self_of_psyche(std::string_view id);

// True for the agent host's session id shape: 36 bytes, '-' at 8, 13, 18 and 23, ASCII hex
// digits (either case) everywhere else.
bool is_claude_uuid_shape(std::string_view text);

}  // namespace common::id_validate
