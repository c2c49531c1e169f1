#pragma once
// The hooks' session cache: the fast path from an agent-host session id to its perch.
#include <filesystem>

namespace common::hook_output {

// <yavery>/.session-cache (the yavery directory is created when missing).
std::filesystem::path session_cache_path();

// Deletes the session cache; every failure, a missing file included, is ignored silently.
void clear_session_cache();

}  // namespace common::hook_output
