#pragma once
// Running code as another, unprivileged user: how the checks that refuse other users are proven.
#include <functional>
#include <optional>

namespace platform::user {

// Runs `body` in a forked child switched to the unprivileged user "nobody" and returns the child's
// exit status. nullopt when this process cannot switch users (it is not root, or the system has no
// such switch).
std::optional<int> run_as_other_user(const std::function<int()>& body);

}  // namespace platform::user
