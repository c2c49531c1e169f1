#pragma once
// Forking a live agent: the new id starts from a copy of the source's stored context.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace live::fork {

// Checks both ids, then copies <src>.md (and <src>-memformat.xml when present) of the psyche
// directory to the new id's names, each through a temporary file and a rename. Starts nothing,
// touches no history, status record or perch. Error: one token line ("INVALID_SRC:",
// "INVALID_NEW_ID:", "INVALID_FORK:", "COLLISION:", "NO_CONTEXT:", "COPY_FAILED:"); nothing is
// written before the checks pass. A failed memformat copy only warns on stderr.
std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id);

// `live fork SRC NEW_ID [--period P]`: fork_files_only, then `live start` of NEW_ID in this
// process with the same period. A refused fork prints its token line (or, without the host
// command line, the start's line) on standard error, copies and starts nothing and gives 1;
// otherwise the start's own status.
int run(const std::string& src, const std::string& new_id, std::optional<std::uint64_t> period);

}  // namespace live::fork
