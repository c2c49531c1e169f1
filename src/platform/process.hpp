#pragma once
// Process identity, operations on other processes by id, and the one child-process layer:
// captured runs, detached runs and runs that share our standard streams. Children never inherit
// a descriptor or handle beyond the standard streams given to them, and get no console window.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::process {

// Id of the calling process.
std::uint32_t current_pid();

// Absolute path of the running executable; nullopt when the system cannot tell.
std::optional<std::filesystem::path> current_exe();

// True while `pid` names a running process we may query; false for 0, ids above INT32_MAX,
// zombies and other users' processes on POSIX, and for any id Windows will not open.
bool is_alive(std::uint32_t pid);

// Ends `pid` at once (exit code 1 on Windows, SIGKILL on POSIX). Refuses 0, 1, ids above
// INT32_MAX and our own id; true when the request was delivered. Reports nothing.
bool terminate(std::uint32_t pid);

// When `pid` began, on the wall clock; nullopt when it is not running or the system will not say.
std::optional<std::chrono::system_clock::time_point> start_time(std::uint32_t pid);

// When `pid` began, as the system counts it: clock ticks since boot on Linux, the creation time
// (100 ns steps since 1601) on Windows. Read anew for the same process it is the same number, and
// no step of the wall clock changes it; nullopt when it is not running or the system will not say.
std::optional<std::uint64_t> start_stamp(std::uint32_t pid);

// terminate, but only while `pid` is still the process that began at `began` (as start_time gave
// it): the check and the end go through one handle (a pidfd on Linux), so an id that a new process
// took meanwhile (Windows hands ids back at once) is left alone. True when the request was delivered.
bool terminate_if_began(std::uint32_t pid, std::chrono::system_clock::time_point began);

// One row of the process table.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string exe_name;   // executable file name (UTF-8, invalid sequences replaced)
  std::string arg0_name;  // file name of argv[0] where the system keeps it, else empty
};

// Every process visible to us; nullopt when no table can be taken.
std::optional<std::vector<ProcessEntry>> snapshot();

// The row of one process, read for that process alone (no table is taken); nullopt when it is
// gone or we may not query it.
std::optional<ProcessEntry> entry(std::uint32_t pid);

// Resolves a bare program name through PATH, skipping empty, relative and "." entries and never
// searching the current directory; on Windows ".exe" then ".com" are tried for a name without
// an extension. A name holding a directory part is returned as given when it exists.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// Environment changes for a child: set on top of ours, or (replace_env) the whole environment.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// How a child runs. Standard input is the null device unless stdin_text is given.
struct RunOptions {
  std::optional<std::filesystem::path> cwd;  // inherited when absent
  EnvList env;
  bool replace_env = false;
  std::vector<std::string> env_remove;  // names left out of the inherited environment
  std::optional<std::chrono::milliseconds> time_limit;  // run_captured only: ended after this
  std::optional<std::string> stdin_text;
  bool capture_stderr = true;  // false: standard error goes to the null device
  // Captured runs: bytes kept of each output stream; the rest is still read (so the child never
  // blocks on a full pipe) but dropped.
  std::optional<std::size_t> output_limit;
  // run_captured only: called with the child's id once it has started, before the wait.
  std::function<void(std::uint32_t)> on_start;
};

// What a captured child left behind.
struct Captured {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the child ended by a signal (POSIX) or reports 259 (Windows)
  bool timed_out = false;  // ended by RunOptions::time_limit
  bool over_limit = false;  // a stream passed RunOptions::output_limit and was cut there
};

// A started captured child. Move-only; destroying an unfinished child ends and reaps it.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  std::uint32_t pid() const;
  // Ends the child (with its process group on POSIX) unless it has been reaped already, so a
  // reused id is never hit. Safe to call from another thread while wait() runs.
  void terminate();
  // Drains both output streams concurrently, feeds stdin_text, and waits. Call once.
  Captured wait();

  struct State;
  explicit Child(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Starts `program` (a bare name goes through find_executable) with `args` and output captured.
// Error: the system's reason ("CreateProcessW failed" and the like on Windows).
std::expected<Child, std::string> start_captured(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, const RunOptions& options = {});

// start_captured and wait; with a time limit the child (its process group on POSIX) is ended
// when it runs longer, and the result says timed_out. Error: it did not start.
std::expected<Captured, std::string> run_captured(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const RunOptions& options = {});

// Starts `program` in its own session (POSIX) or out of our job (Windows) with null standard
// streams and nothing inherited; does not wait. Result: the child's id. stdin_text and
// capture_stderr are ignored.
std::expected<std::uint32_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const RunOptions& options = {});

// Runs `program` sharing our standard streams, our environment plus `env` set on top, and waits.
// Result: its exit status (128 + signal number when a signal ended it); error: why it did not start.
std::expected<int, std::string> run_inherit_stdio(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const EnvList& env);

// The machine's host name: gethostname on POSIX; on Windows the output of the `hostname`
// command (no time limit). Raw bytes; nullopt when neither gives anything.
std::optional<std::string> host_name();

// Makes writes to a closed pipe fail with an error instead of ending the process (POSIX);
// children start with the default again. No effect on Windows.
void ignore_broken_pipe();

}  // namespace platform::process
