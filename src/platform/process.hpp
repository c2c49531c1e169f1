#pragma once
// Process identity and operations on other processes.
#include <cstdint>

namespace platform::process {

// Id of the calling process.
std::uint32_t current_pid();

}  // namespace platform::process
