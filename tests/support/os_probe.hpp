#pragma once
// Test-only looks at descriptors and handles, to prove a child inherited none of ours.
#include <cstdint>
#include <filesystem>
#include <string>

namespace test_support {

// Opens `file` for reading as an inheritable descriptor or handle; its value, or 0 on failure.
std::uint64_t open_inheritable(const std::filesystem::path& file);
// Closes what open_inheritable gave.
void close_inheritable(std::uint64_t value);
// True when `value` is an open descriptor or handle in this process naming a file whose path
// ends in `file_name`.
bool handle_names_file(std::uint64_t value, const std::string& file_name);

// Asks process `pid` to end the way a user's plain kill or a closing terminal does (SIGTERM on
// POSIX). False where no such request can be sent from here (Windows).
bool request_stop(std::uint32_t pid);

}  // namespace test_support
