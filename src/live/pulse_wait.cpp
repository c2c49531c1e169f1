/*
 * Runs a single time-limited poll on the caller's perch inside this process, once it is sure that
 * no other poll listens there. run finds the id; run_for makes the check and returns the poll's
 * own status.
 */
#include "live/pulse_wait.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "live/self_id.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"
#include "yav/poll.hpp"

namespace live::pulse_wait {

namespace {

}  // namespace

int run(std::uint64_t seconds) {
  auto id = resolve_self_id(std::nullopt);
  if (!id) return common::diagnostics::fail(id.error());
  return run_for(*id, seconds);
}

int run_for(const std::string& id, std::uint64_t seconds) {
  auto info = common::types::read_info(id);
  // A second listener would take the perch's registration from the first.
  if (info) {
    // Pids are reused, so the recorded start is passed along with the number. This process's own
    // pid is no conflict.
    if (auto pid = info->pid.number();
        pid && *pid != platform::process::current_pid() &&
        yav::cleanup::is_recorded_poll(*pid, common::yavery::info_file(id), info->pid_start))
      return common::diagnostics::fail(fmt::format(kAlreadyPolled, id, *pid));
  }
  yav::poll::Options options;
  options.id = id;
  options.once = true;
  options.pulse_interval_secs = seconds;
  // Takes over the Live state from the record; without a record it is false.
  options.live = info && info->state == common::types::PerchState::Live;
  options.may_hand_off = false;
  return yav::poll::run(options);
}

}  // namespace live::pulse_wait
