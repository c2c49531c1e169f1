#pragma once
// Standard streams and command-line arguments as the program sees them.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::console {

// The standard streams that were not open when the process started.
struct MissingStreams {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Call first thing in main, before anything is opened. POSIX: each of descriptors 0-2 that is
// closed is opened on the null device, so no file of ours takes its number (a poll would print
// into its own lock file). Windows: only notes which standard handles are missing; handles are
// never handed out again by number and the C runtime keeps descriptors 0-2 for the streams (a
// print there vanishes and reports success). Returns what it found, as missing_at_start does.
MissingStreams open_missing_standard_streams();
// What open_missing_standard_streams found; nothing missing before it ran.
MissingStreams missing_at_start();

// Puts stdout/stderr in binary mode and the console in UTF-8, so lines end in a bare LF.
void init_stdio();

// The program's arguments as UTF-8 (from the wide command line on Windows); nullopt when an
// argument is not valid Unicode.
std::optional<std::vector<std::string>> utf8_args(int argc, char** argv);

// True when standard input is an interactive terminal (a console on Windows), where reading to its
// end would wait for a person.
bool stdin_is_terminal();
// True when standard error is an interactive terminal (a console on Windows).
bool stderr_is_terminal();
// True when standard output is an interactive terminal (a console on Windows).
bool stdout_is_terminal();
// Writes all of `text` to standard output straight, past the C library's buffer and lock, so a
// write that blocks on a full pipe holds up only its own thread; false when not all of it got out.
bool write_stdout(std::string_view text);

// How read_stdin stopped.
enum class StdinEnd { end_of_input, too_large, deadline, read_error };
struct StdinText {
  std::string text;  // what came before the stop (for too_large, more than max_bytes)
  StdinEnd end = StdinEnd::end_of_input;
};

// Standard input read to its end, but never past `max_bytes` + 1 bytes nor for longer than
// `timeout` once it has to wait, so a writer that keeps it open or feeds it without end cannot
// hold the caller. Call once.
StdinText read_stdin(std::size_t max_bytes, std::chrono::milliseconds timeout);

// From now on a request to end the process (SIGTERM, SIGHUP, SIGINT; on Windows Ctrl-C, Ctrl-Break
// and console close) only sets a flag, so a long-running command can leave cleanly.
void catch_stop_requests();
// True once such a request came.
bool stop_requested();
// Called on a thread of the program's own: requests to end are never handled on it, so they cut
// short a wait of the main thread instead (POSIX; nothing to do on Windows, whose console handler
// runs on a thread of its own).
void keep_stop_requests_off_this_thread();

}  // namespace platform::console
