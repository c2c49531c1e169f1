#pragma once
// Switching the time zone inside a test process.
#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace test_support {

// Sets TZ to America/Los_Angeles through `env` and checks that local time now follows it. Returns
// nullopt when it does, else why not: wine reads TZ only when the process starts, so under wine
// these cases run in the separate "*_local_zone" test entries, which start with TZ set.
std::optional<std::string> switch_to_los_angeles(ScopedEnv& env);

}  // namespace test_support
