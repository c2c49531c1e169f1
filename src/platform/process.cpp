// The captured run, the same on both systems: start, wait, and end a child that overstays.
#include "platform/process.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::process {

std::expected<Captured, std::string> run_captured(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const RunOptions& options) {
  auto child = start_captured(program, args, options);
  if (!child) return std::unexpected(child.error());
  if (options.on_start) options.on_start(child->pid());
  if (!options.time_limit) return child->wait();

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool fired = false;
  std::thread watchdog;
  try {
    watchdog = std::thread([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, *options.time_limit, [&] { return finished; })) {
        fired = true;
        child->terminate();
      }
    });
  } catch (const std::system_error&) {
    // Unbounded is not what the caller asked for: give the run up.
    child->terminate();
    (void)child->wait();
    return std::unexpected("cannot start the time-limit thread");
  }
  Captured result = child->wait();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  result.timed_out = fired;
  return result;
}

}  // namespace platform::process
