/*
 * Finds the built programs beside the running test binary, gives them their environment and runs
 * them to their end. run_yav builds on yav_run_options, and a start that fails goes through
 * start_failure into the test's report.
 */
#include "support/run_yav.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace test_support {

namespace fs = std::filesystem;

std::filesystem::path sibling_executable(const std::string& name) {
  // Without a known path of its own this falls back to an empty one, and the result is the bare
  // name.
  fs::path self = platform::process::current_exe().value_or(fs::path());
  fs::path out = self.parent_path() / common::utf8::to_path(name);
  out += self.extension();
  return out;
}

bool windows_binaries() {
  auto self = platform::process::current_exe();
  return self && self->extension() == ".exe";
}

std::string start_failure(const std::string& error) {
  if (!windows_binaries()) return error;
  if (error.find("(error 1359)") != std::string::npos)
    return error + " (wine lost the new process during its own start-up, before any code of yav ran, on every try)";
  if (error.find("(error 731)") != std::string::npos)
    return error + " (the new process was ended with exit code 1 during its start-up: an end aimed at an id it had just "
                   "been given)";
  return error;
}

platform::process::RunOptions yav_run_options(const YavRun& how) {
  platform::process::RunOptions options;
  options.cwd = how.cwd;
  options.env.emplace_back("KDT_HOME", common::utf8::from_path(how.home));
  const char sep = windows_binaries() ? ';' : ':';
  std::string path;
  // Each directory brings its own separator: "a" and "b" before "/bin" give "a:b:/bin".
  for (const auto& dir : how.path_prepend) path += common::utf8::from_path(dir) + sep;
  path += platform::env::get("PATH").value_or("");
  options.env.emplace_back("PATH", path);
  // Added last, so a caller's entry comes after ours of the same name.
  for (const auto& kv : how.env) options.env.push_back(kv);
  return options;
}

YavResult run_yav(const std::vector<std::string>& args, const YavRun& how) {
  platform::process::RunOptions options = yav_run_options(how);
  options.stdin_text = how.stdin_text;
  options.time_limit = how.time_limit;
  YavResult result;
  auto ran = platform::process::run_captured(how.program.empty() ? sibling_executable("yav") : how.program, args, options);
  if (!ran) {
    // Not fatal: the test goes on with the default result, whose status is -1.
    ADD_FAILURE() << "yav did not start: " << start_failure(ran.error());
    return result;
  }
  result.status = ran->exit_code;
  result.out = std::move(ran->out);
  result.err = std::move(ran->err);
  result.timed_out = ran->timed_out;
  return result;
}

}  // namespace test_support
