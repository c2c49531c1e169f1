#pragma once
// Test-only: running code as another, unprivileged user, to prove that other users are refused.
#include <functional>
#include <optional>

namespace test_support {

// Runs `body` in a forked child switched to the unprivileged user "nobody" and returns the child's
// exit status. nullopt when this process cannot switch users (it is not root, or the system has no
// such switch).
std::optional<int> run_as_other_user(const std::function<int()>& body);

}  // namespace test_support
