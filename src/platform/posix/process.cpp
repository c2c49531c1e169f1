#include "platform/process.hpp"

#include <unistd.h>

namespace platform::process {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace platform::process
