/*
 * Passes the host's command name to the platform's executable search and returns its result
 * unchanged.
 */
#include "live/wrapper/host.hpp"

#include "platform/process.hpp"

namespace live::wrapper::host {

std::optional<std::filesystem::path> find(std::string_view cli) { return platform::process::find_executable(cli); }

}  // namespace live::wrapper::host
