#include "live/wrapper/lifecycle.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/handoff.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/wrapper_state.hpp"
#include "common/yavery.hpp"
#include "live/start.hpp"
#include "live/wrapper/control.hpp"
#include "platform/process.hpp"

namespace live::wrapper::lifecycle {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::int64_t instant_to_epoch(steady_clock::time_point instant) {
  const auto now = common::time::now_secs();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(common::time::now_monotonic() - instant).count();
  return now - elapsed;
}

steady_clock::time_point epoch_to_instant(std::int64_t epoch) {
  const auto now = common::time::now_monotonic();
  const auto now_epoch = common::time::now_secs();
  if (epoch >= now_epoch) return now;
  // An epoch so far back that the difference itself, or the instant, cannot be represented.
  constexpr auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::duration::max()).count();
  if (epoch < now_epoch - max_secs) return now;
  const auto back = std::chrono::duration_cast<steady_clock::duration>(std::chrono::seconds(now_epoch - epoch));
  if (now.time_since_epoch() < steady_clock::duration::min() + back) return now;
  return now - back;
}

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
  const common::wrapper_state::WrapperHandoffState record{s.session_uuid, s.gen,
                                                         instant_to_epoch(s.last_fresh_launch)};
  if (auto written = common::wrapper_state::write_atomic(state::handoff_state_path(s.psyche_id), record); !written)
    s.log(fmt::format("HANDOFF wrapper: state write failed: {}", written.error()));

  auto pid = start(target, successor_args(s));
  if (!pid) {
    s.log("HANDOFF wrapper: spawn_detached returned err");
    s.log(fmt::format("HANDOFF wrapper: spawn error: {}", pid.error()));
    return;
  }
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
  for (const auto& row : *rows)
    if (control::is_init_signoff_envelope(row.body)) stale.push_back(row.id);
  if (stale.empty()) return;
  (void)common::spool::mark_delivered(s.psyche_id, stale, common::yavery::yavery_dir());
  s.log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", stale.size(), s.psyche_id));
}

}  // namespace live::wrapper::lifecycle
