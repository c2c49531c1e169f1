#pragma once
// Standard streams and command-line arguments as the program sees them.
#include <optional>
#include <string>
#include <vector>

namespace platform::console {

// Puts stdout/stderr in binary mode and the console in UTF-8, so lines end in a bare LF.
void init_stdio();

// The program's arguments as UTF-8 (from the wide command line on Windows); nullopt when an
// argument is not valid Unicode.
std::optional<std::vector<std::string>> utf8_args(int argc, char** argv);

// True when standard input is an interactive terminal (a console on Windows), where reading to its
// end would wait for a person.
bool stdin_is_terminal();

// From now on a request to end the process (SIGTERM, SIGHUP, SIGINT; on Windows Ctrl-C, Ctrl-Break
// and console close) only sets a flag, so a long-running command can leave cleanly.
void catch_stop_requests();
// True once such a request came.
bool stop_requested();

}  // namespace platform::console
