#include "platform/process.hpp"

#include <windows.h>

namespace platform::process {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace platform::process
