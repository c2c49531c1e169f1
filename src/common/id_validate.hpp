#pragma once
// The agent id rule: 1 to 64 characters from [A-Za-z0-9_-].
#include <expected>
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

}  // namespace common::id_validate
