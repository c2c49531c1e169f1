#pragma once
// File-system operations whose semantics differ between operating systems.
#include <filesystem>
#include <system_error>

namespace platform::fs {

// Creates `dir` and its missing parents, private to the user (0700 on POSIX). An existing
// directory, or one created concurrently, is success.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Renames `from` over `to`, replacing an existing `to` in one step.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform::fs
