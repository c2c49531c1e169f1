#include "platform/user.hpp"

namespace platform::user {

// Switching to another user needs that user's credentials on Windows.
std::optional<int> run_as_other_user(const std::function<int()>&) { return std::nullopt; }

}  // namespace platform::user
