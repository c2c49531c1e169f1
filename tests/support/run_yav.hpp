#pragma once
// Running the built binaries: yav itself for end-to-end tests, and the helper programs beside it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace test_support {

// `name` beside the running test binary, with the same extension (".exe" on Windows).
std::filesystem::path sibling_executable(const std::string& name);
// True when the test binaries are Windows executables (they end in ".exe").
bool windows_binaries();

// Why a start failed, as a test reports it. Under wine, error 1359 (ERROR_INTERNAL_ERROR) is a new
// process that wine itself lost during its start-up (the start is tried again before it is
// reported); error 731 (ERROR_WAIT_1) is one that an end with exit code 1 hit while it started.
std::string start_failure(const std::string& error);

// What one run of yav gave.
struct YavResult {
  int status = -1;  // exit status; -1 when yav could not be started or ended by a signal
  std::string out;
  std::string err;
  bool timed_out = false;  // ended by YavRun::time_limit
};

// How to run yav: KDT_HOME and the working directory are required.
struct YavRun {
  std::filesystem::path home;
  std::filesystem::path cwd;
  std::vector<std::filesystem::path> path_prepend;              // put before PATH, in order
  std::vector<std::pair<std::string, std::string>> env;         // set on top of ours
  std::string stdin_text;                                       // given as standard input
  std::filesystem::path program;                                // another yav to run; empty: the built one
  std::optional<std::chrono::milliseconds> time_limit;          // ends a hung yav (a bound, not a measure)
};

// The options a run of yav starts with: its working directory, KDT_HOME, PATH with
// `path_prepend` before it, and `env` on top; standard input and the time limit are the caller's.
platform::process::RunOptions yav_run_options(const YavRun& how);

// Runs the built yav with `args` and waits for it.
YavResult run_yav(const std::vector<std::string>& args, const YavRun& how);

}  // namespace test_support
