#pragma once
// Start-up: the process's command line to a parsed command, and on to its handler.
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "cli/commands.hpp"
#include "cli/parser.hpp"

namespace cli::startup {

// The Cli of `args` (args[0] is the program path and is not parsed), or how the process must end
// instead: help, version, a usage error, or the root help for a command line naming no command.
std::expected<commands::Cli, parser::Exit> parse_command_line(std::span<const std::string> args);

// The command of a command line that is just a hook's name (every hook the agent host runs takes
// no arguments), recognised without the command tree; nullopt for any other line. It is the
// command parse_command_line gives for the same line.
std::optional<commands::Commands> bare_hook_command(std::span<const std::string> args);

// Parses `args`, prints what the parser ended with or runs the handler; returns the exit status.
int run(std::span<const std::string> args);

// The executable's entry: opens closed standard streams on the null device first, sets the
// streams up, takes the arguments as UTF-8 (any that is not is a usage error) and runs; returns
// the exit status.
int main_entry(int argc, char** argv);

}  // namespace cli::startup
