#pragma once
// Test-only: running code as another, unprivileged user, to prove that other users are refused.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace test_support {

// Runs `body` in a forked child switched to the unprivileged user "nobody" and returns the child's
// exit status. nullopt when this process cannot switch users (it is not root, or the system has no
// such switch).
std::optional<int> run_as_other_user(const std::function<int()>& body);

// Makes the user "nobody" the owner of `path` itself (a link is not followed). nullopt when done;
// else why it cannot be done here, for a test's skip line.
std::optional<std::string> give_to_other_user(const std::filesystem::path& path);

}  // namespace test_support
