#include "support/fake_git.hpp"

#include "common/git.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace test_support {

void install_fake_git(const std::filesystem::path& bin) {
  namespace fs = std::filesystem;
  fs::create_directories(bin);
  if (windows_binaries()) {
    // The probe acts as git when it is called git.
    fs::copy_file(sibling_executable("child_probe"), bin / "git.exe", fs::copy_options::overwrite_existing);
    return;
  }
  // The output's default is written with "-" and not ":-", so a variable set to an empty text
  // prints nothing.
  write_file(bin / "git",
             "#!/bin/sh\n"
             "[ -n \"$YAV_FAKE_GIT_LOG\" ] && echo \"$*\" >> \"$YAV_FAKE_GIT_LOG\"\n"
             "[ -n \"$YAV_FAKE_GIT_SLEEP_MS\" ] && sleep $((YAV_FAKE_GIT_SLEEP_MS / 1000))\n"
             "printf '%s' \"${YAV_FAKE_GIT_OUTPUT-fake-git\n}\"\n"
             "exit ${YAV_FAKE_GIT_EXIT:-0}\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
}

ScopedGitTimeLimit::ScopedGitTimeLimit(std::chrono::milliseconds limit) { common::git::set_time_limit(limit); }

// Goes back to the constant, not to the limit found at construction: of two nested objects, the
// inner one's end also ends the outer one's limit.
ScopedGitTimeLimit::~ScopedGitTimeLimit() {
  common::git::set_time_limit(std::chrono::milliseconds(common::git::GIT_TIME_LIMIT_MS));
}

}  // namespace test_support
