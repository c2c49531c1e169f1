#pragma once
// The one fatal stop.
#include <string_view>

namespace common {

// Writes `message` and a line end to standard error and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace common
