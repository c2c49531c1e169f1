#include "support/other_user.hpp"

namespace test_support {

// Switching to another user needs that user's credentials on Windows.
std::optional<int> run_as_other_user(const std::function<int()>&) { return std::nullopt; }

// Taking another account's ownership needs a privilege a test does not hold; under wine the owner
// follows the Unix owner, which a Windows program cannot change.
std::optional<std::string> give_to_other_user(const std::filesystem::path&) {
  return "a Windows program cannot make another account the owner of a file";
}

}  // namespace test_support
