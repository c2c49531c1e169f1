/*
 * Covers both ends of a wrapper's hold on a perch. At the start, take_perch gains the wrapper
 * lock, which the caller must keep for as long as it runs, and signoffs left in the spool are
 * flagged before the first poll can read them. At a hand-off, the session's state goes to disk, a
 * detached successor starts, and this process exits at once. The two ends meet in the lock: the
 * successor retries in take_perch until its predecessor's exit releases it.
 */
#include "live/wrapper/lifecycle.hpp"

#include <cstdlib>
#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/handoff.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/wrapper_state.hpp"
#include "common/yavery.hpp"
#include "live/start.hpp"
#include "live/wrapper/control.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"
#include "yav/poll.hpp"

namespace live::wrapper::lifecycle {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::optional<platform::file_lock::Lock> take_perch(std::string_view psyche_id,
                                                    const std::function<void(std::string_view)>& log,
                                                    std::chrono::milliseconds wait) {
  const fs::path dir = common::yavery::perch_dir(psyche_id);
  if (auto ec = platform::fs::create_private_dirs(dir)) {
    log(fmt::format("cannot take perch {}: {}; leaving without tearing anything down", psyche_id, ec.message()));
    return std::nullopt;
  }
  // One deadline serves both loops: if the predecessor leaves after 29 of 30 seconds, about one
  // second remains for a stale poll. Each loop tries its lock before it looks at the clock, so
  // even a zero wait gets one attempt at each.
  const auto until = common::time::now_monotonic() + wait;
  constexpr auto kRetry = std::chrono::milliseconds(100);
  std::optional<platform::file_lock::Lock> held;
  for (;;) {
    // Three answers are possible: an error gives up at once, an empty optional means another
    // holder and is retried, and a lock ends the loop.
    auto lock = platform::file_lock::try_acquire_exclusive(dir / WRAPPER_LOCK_NAME);
    if (!lock) {
      log(fmt::format("cannot lock perch {}: {}; leaving without tearing anything down", psyche_id, lock.error()));
      return std::nullopt;
    }
    if (*lock) {
      held = std::move(*lock);
      break;
    }
    if (common::time::now_monotonic() >= until) {
      log(fmt::format("another wrapper holds perch {}; leaving without tearing anything down", psyche_id));
      return std::nullopt;
    }
    std::this_thread::sleep_for(kRetry);
  }
  // Pids already ended, kept across rounds: the lock may take a while to come free, and both
  // records can name the same process, yet each pid is terminated and logged once.
  std::vector<std::uint32_t> ended;
  for (;;) {
    auto poll_lock = platform::file_lock::try_acquire_exclusive(dir / yav::poll::kPollLockName);
    if (!poll_lock) {
      log(fmt::format("cannot lock perch {}: {}; leaving without tearing anything down", psyche_id, poll_lock.error()));
      return std::nullopt;
    }
    if (*poll_lock) return held;  // free: our own polls take it from here
    // Held without a wrapper: the inner poll of one that died. Its registry row names it, and
    // its record does unless a start has set the record up afresh since.
    // Each pid with the file that records it.
    const fs::path yavery = common::yavery::yavery_dir();
    const fs::path info_path = dir / common::yavery::kInfoFileName;
    const auto info = common::types::read_info_file(info_path);
    struct Named {
      std::optional<std::uint32_t> pid;
      fs::path record;
      std::optional<std::uint64_t> start;
    };
    // The registry row supplies no process start, so its entry passes nullopt; the perch record
    // supplies its own. With no readable record the second pid is empty and is skipped below.
    const Named named[] = {
        {common::registry::lookup_pid(psyche_id, yavery), common::registry::last_written_file(yavery), std::nullopt},
        {info ? info->pid.number() : std::nullopt, info_path, info ? info->pid_start : std::nullopt}};
    for (const auto& [pid, record, start] : named) {
      // The empty check must come first, since the later ones dereference the pid. Our own pid is
      // excluded so that a record naming this process cannot make it end itself.
      if (!pid || *pid == platform::process::current_pid() || std::ranges::find(ended, *pid) != ended.end() ||
          !yav::cleanup::is_own_program(*pid, record, start))
        continue;
      common::process::terminate_process_tree(*pid, fmt::format("stale inner poll of {}", psyche_id));
      log(fmt::format("ended stale inner poll pid {} of {}", *pid, psyche_id));
      ended.push_back(*pid);
    }
    if (common::time::now_monotonic() >= until) {
      log(fmt::format("perch {} stays polled by another process; leaving without tearing anything down", psyche_id));
      return std::nullopt;
    }
    std::this_thread::sleep_for(kRetry);
  }
}

// The session uuid is not among the arguments; it travels in the record that
// perform_wrapper_handoff writes.
std::vector<std::string> successor_args(const state::WrapperState& s) {
  return live::start::wrapper_args(s.self_id, s.period, s.gen, s.session_name);
}

std::expected<std::uint32_t, std::string> start_successor(const fs::path& exe, const std::vector<std::string>& args) {
  platform::process::RunOptions options;
  // Set on top of our environment; a same-named variable of another case goes on Windows.
  options.env = {{common::handoff::WRAPPER_HANDOFF_ENV, "1"}};
  return platform::process::spawn_detached(exe, args, options);
}

void perform_wrapper_handoff(state::WrapperState& s, const fs::path& target, const DetachedStart& start) {
  // last_fresh_launch is a steady-clock instant, which is not portable between processes, so it is
  // stored as epoch time. The record is written before the start so that the successor can find
  // it; a failed write is logged and the hand-off still goes on.
  const common::wrapper_state::WrapperHandoffState record{s.session_uuid, s.gen,
                                                         state::instant_to_epoch(s.last_fresh_launch)};
  if (auto written = common::wrapper_state::write_atomic(state::handoff_state_path(s.psyche_id), record); !written)
    s.log(fmt::format("HANDOFF wrapper: state write failed: {}", written.error()));

  auto pid = start(target, successor_args(s));
  if (!pid) {
    s.log("HANDOFF wrapper: spawn_detached returned err");
    s.log(fmt::format("HANDOFF wrapper: spawn error: {}", pid.error()));
    return;
  }
  // The pid is known only after the start, so the file is updated here; a failure is logged and
  // does not stop the exit, because the successor is already running.
  if (auto w = live::start::write_wrapper_pid(s.self_id, *pid); !w)
    s.log(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}",
                      common::utf8::from_path(live::start::psyche_wrapper_pid_file(s.self_id)), w.error()));
  s.log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
  // At once and without cleanup: the perch and its ready marker stay up for the successor.
  std::_Exit(0);
}

void drain_stale_init_signoffs(const state::WrapperState& s) {
  auto rows = common::spool::peek_all(s.psyche_id, common::yavery::yavery_dir());
  if (!rows) return;
  std::vector<std::int64_t> stale;
  // Ids are collected first and flagged in one call. Left in the spool, such an envelope could
  // come out of a later poll and make the loop run the final session.
  for (const auto& row : *rows)
    if (control::is_init_signoff_envelope(row.body)) stale.push_back(row.id);
  if (stale.empty()) return;
  (void)common::spool::mark_delivered(s.psyche_id, stale, common::yavery::yavery_dir());
  s.log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", stale.size(), s.psyche_id));
}

}  // namespace live::wrapper::lifecycle
