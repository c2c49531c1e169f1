/*
 * Turns Refusal values into std::error_code through a private error category, and answers
 * existence questions with a lookup error folded into false.
 */
#include "platform/fs.hpp"

namespace platform::fs {

namespace {

class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "read refusal"; }
  std::string message(int value) const override {
    switch (static_cast<Refusal>(value)) {
      case Refusal::link:
        return "a link";
      case Refusal::not_regular_file:
        return "not a regular file";
      case Refusal::too_large:
        return "larger than the limit";
      case Refusal::other_owner:
        return "owned by another user";
    }
    return "refused";
  }
};

}  // namespace

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool entry_present(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status describes a link itself, so a dangling link counts here, while present follows
  // it and returns false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::error_code make_error_code(Refusal refusal) {
  // Error categories compare by address, so all refusals must share this one static object.
  static const RefusalCategory category;
  return {static_cast<int>(refusal), category};
}

}  // namespace platform::fs
