#pragma once
// The one-time <kdt-primer> offer of the plugin's slash commands, and the marker in the home that
// keeps it to one offer per machine.
#include <filesystem>
#include <optional>
#include <string>

namespace hooks::primer {

// The twenty-five-line <kdt-primer> block naming current_version(); no line feed after the last.
std::string build_primer_body();

// <home>/primer-offered: its existence means the primer was offered on this machine.
std::filesystem::path primer_marker_path();

// The primer block when this call is the first on the machine to claim the marker, else nullopt.
// The marker is created (atomically, once across concurrent sessions) before the block is
// returned; when it cannot be created nothing is offered, so no session is offered the primer
// twice. Call it only for a user's own session, never for a Psyche's or an echo commune's run,
// which would spend the one offer where no user sees it.
std::optional<std::string> offer_primer_once();

}  // namespace hooks::primer
