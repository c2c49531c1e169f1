#include "support/other_user.hpp"

namespace test_support {

// Switching to another user needs that user's credentials on Windows.
std::optional<int> run_as_other_user(const std::function<int()>&) { return std::nullopt; }

}  // namespace test_support
