#pragma once
// A stand-in `git` for tests: a shell script on Linux, the probe program on Windows. Both obey
// YAV_FAKE_GIT_SLEEP_MS, YAV_FAKE_GIT_OUTPUT (default "fake-git" and a line end) and
// YAV_FAKE_GIT_EXIT, and append their arguments, one line per run, to YAV_FAKE_GIT_LOG.
#include <chrono>
#include <filesystem>

namespace test_support {

// Puts the stand-in into `bin` (created when missing) as `git`, with our executable extension.
void install_fake_git(const std::filesystem::path& bin);

// While it lives, every git run of this process may take `limit` (a stand-in started under wine
// on a busy machine can take longer than the real limit); then the real limit again.
class ScopedGitTimeLimit {
 public:
  explicit ScopedGitTimeLimit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~ScopedGitTimeLimit();
  ScopedGitTimeLimit(const ScopedGitTimeLimit&) = delete;
  ScopedGitTimeLimit& operator=(const ScopedGitTimeLimit&) = delete;
};

}  // namespace test_support
