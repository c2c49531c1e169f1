#pragma once
// The `stop` command: takes one perch, or every perch, offline and ends its poll.
#include <optional>
#include <string>
#include <string_view>

namespace yav::stop {

// Icon and message of the status line for each stopped perch ("{}" is the perch id).
inline constexpr std::string_view kStoppedIcon = "\u25a0";
inline constexpr std::string_view kStoppedMessage = "STOPPED:{}";

// Soft-stops the perch (its record and spool stay), gives its recorded poll a moment to end by
// itself and ends it when it does not and it is the perch's running poll (its poll lock held, a
// process of this program that the record names); drops the registry row unless the perch's poll
// runs and the row names a living process. Prints one status line. `id` must be valid.
void stop_perch(std::string_view id);

// `stop ID` (the perch must exist) or `stop --all` (every perch with a ready marker); exactly one
// of the two. Returns 0, or 1 after a one-line error.
int run(const std::optional<std::string>& id, bool all);

}  // namespace yav::stop
