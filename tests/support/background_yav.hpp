#pragma once
// yav running in the background while a test acts on it; its output is collected until it ends.
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/run_yav.hpp"

namespace test_support {

class BackgroundYav {
 public:
  // Starts the built yav with `args` as run_yav would; a start failure is a test failure.
  BackgroundYav(const std::vector<std::string>& args, const YavRun& how);
  // Ends the process if it still runs.
  ~BackgroundYav();
  BackgroundYav(const BackgroundYav&) = delete;
  BackgroundYav& operator=(const BackgroundYav&) = delete;

  bool started() const { return child_.has_value(); }
  std::uint32_t pid() const;
  // Ends the process at once (from outside, as a user's kill would).
  void kill();
  // Waits for the process to end and returns what it printed and its status. Call once.
  YavResult finish();

 private:
  std::optional<platform::process::Child> child_;
  std::thread waiter_;
  platform::process::Captured captured_;
  bool finished_ = false;
};

}  // namespace test_support
