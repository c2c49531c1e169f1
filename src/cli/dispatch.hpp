#pragma once
// Hands a parsed command to the handler that owns it.
#include "cli/commands.hpp"

namespace cli::dispatch {

// Calls the command's handler with its record and returns the status it gives; writes nothing.
int run(const commands::Commands& command);

}  // namespace cli::dispatch
