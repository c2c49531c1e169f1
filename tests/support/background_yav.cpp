/*
 * Runs yav as a child process while the test goes on, with a second thread that sits in wait() and
 * collects the output. That thread alone writes captured_, and finish() reads it after joining the
 * thread, so the two need no lock.
 */
#include "support/background_yav.hpp"

#include <gtest/gtest.h>

namespace test_support {

BackgroundYav::BackgroundYav(const std::vector<std::string>& args, const YavRun& how) {
  platform::process::RunOptions options = yav_run_options(how);
  if (!how.stdin_text.empty()) options.stdin_text = how.stdin_text;
  auto child = platform::process::start_captured(sibling_executable("yav"), args, options);
  if (!child) {
    ADD_FAILURE() << "yav did not start: " << start_failure(child.error());
    return;
  }
  child_.emplace(std::move(*child));
  // The pipes are drained all along, so the child never blocks on a full one.
  waiter_ = std::thread([this] { captured_ = child_->wait(); });
}

BackgroundYav::~BackgroundYav() {
  if (!child_) return;
  // Terminated before the join, which would otherwise last for as long as yav goes on running.
  if (!finished_) child_->terminate();
  if (waiter_.joinable()) waiter_.join();
}

std::uint32_t BackgroundYav::pid() const { return child_ ? child_->pid() : 0; }

void BackgroundYav::kill() {
  if (child_) child_->terminate();
}

YavResult BackgroundYav::finish() {
  YavResult result;
  if (!child_) return result;
  if (waiter_.joinable()) waiter_.join();
  finished_ = true;
  result.status = captured_.exit_code;
  result.out = std::move(captured_.out);
  result.err = std::move(captured_.err);
  return result;
}

}  // namespace test_support
