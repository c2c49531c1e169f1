#pragma once
// The wrapper's own log: it writes nothing to its standard streams, so this file is the only
// record of what a detached wrapper did. One file per Self id; lines carry ids, paths, lengths
// and exit codes, never a message body.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace live::wrapper::log {

// <home>/logs/psyche-wrapper-<self_id>.log; the logs directory is created (a failure is ignored).
std::filesystem::path log_path(std::string_view self_id);

// "[HH:MM:SS] <message>\n" with the given local time.
std::string format_line(const platform::clock::LocalTime& at, std::string_view message);

// Appends one line stamped with the local time now (the supervisors' logs use it too); every
// failure is ignored, and a link at `path` is not followed.
void append_line(const std::filesystem::path& path, std::string_view message);

}  // namespace live::wrapper::log
