#pragma once
// The agent host's command line, in which every Psyche session runs, and how it is found: one
// lookup for the wrapper's runs and for the start that must not bring up a wrapper without it.
#include <filesystem>
#include <optional>
#include <string_view>

namespace live::wrapper::host {

// The host command a wrapper starts with.
inline constexpr char DEFAULT_CLI_BINARY[] = "claude";

// The program `cli` names on PATH (never the current directory; on Windows ".exe", then ".com").
std::optional<std::filesystem::path> find(std::string_view cli);

}  // namespace live::wrapper::host
