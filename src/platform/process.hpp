#pragma once
// Process identity and operations on other processes.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::process {

// Id of the calling process.
std::uint32_t current_pid();

// Absolute path of the running executable; nullopt when the system cannot tell.
std::optional<std::filesystem::path> current_exe();

}  // namespace platform::process
