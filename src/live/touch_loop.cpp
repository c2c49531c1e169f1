/*
 * Watches for agents whose wrapper process has gone and reports them to the Spine through its
 * perch. run claims the Touch perch, then on each pass checks both perches before it scans, so a
 * stop of either ends the loop at the next pass. Nothing is remembered between scans: a wrapper
 * that stays dead is reported again by each later scan until its pid file, process or Self perch
 * changes.
 */
#include "live/touch_loop.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/delivery.hpp"
#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "live/boot_spine.hpp"
#include "live/self_id.hpp"
#include "live/start.hpp"
#include "yav/cleanup.hpp"

namespace live::touch_loop {

namespace {

using common::types::PerchState;

void scan(const std::string& spine_id, const std::string& touch_id) {
  const auto dead = dead_wrappers();
  for (const std::string& id : dead) {
    const std::string psyche = common::id_validate::psyche_id(id);
    common::delivery::deliver_body(spine_id, touch_id, boot_spine::psyche_dead_line(psyche));
    boot_spine::log_line(touch_id, fmt::format("wrapper of {} is dead; told {}", psyche, spine_id));
  }
}

// True when something waits in Touch's own spool (a request to scan now); takes it all.
bool nudged(const std::string& touch_id) {
  // Draining everything folds several waiting messages into one scan; a failed drain counts as no
  // request.
  auto taken = common::spool::drain_all(touch_id, common::yavery::yavery_dir());
  return taken && !taken->empty();
}

}  // namespace

std::vector<std::string> dead_wrappers() {
  std::vector<std::string> dead;
  for (const std::string& id : live::start::live_agent_ids()) {
    if (!live::start::read_wrapper_pid(id) || live::start::running_wrapper_pid(id)) continue;
    if (!boot_spine::perch_ready(id)) continue;
    dead.push_back(id);
  }
  return dead;
}

int run(const std::string& spine_id, const std::string& touch_id) {
  for (const std::string* id : {&spine_id, &touch_id})
    if (auto bad = invalid_id_message(*id)) return common::diagnostics::fail("error: " + *bad);
  if (spine_id == touch_id)
    return common::diagnostics::fail("error: _touch-wrapper: SPINE_ID and TOUCH_ID must differ");
  const auto claimed = boot_spine::claim_perch(touch_id, PerchState::Touch);
  // A perch that could not be claimed is not ours, so it is left without release_perch.
  if (!claimed) return 0;
  boot_spine::log_line(touch_id, fmt::format("touch started for spine {}", spine_id));
  auto next_scan = common::time::now_monotonic();
  for (;;) {
    if (!boot_spine::perch_ready(touch_id)) {
      boot_spine::log_line(touch_id, "touch perch stopped; touch ends");
      break;
    }
    if (!boot_spine::perch_ready(spine_id)) {
      // Nobody to report to: go offline with the Spine.
      boot_spine::log_line(touch_id, fmt::format("spine {} stopped; touch ends", spine_id));
      yav::cleanup::soft_stop_perch(common::yavery::perch_dir(touch_id), touch_id);
      break;
    }
    const auto now = common::time::now_monotonic();
    // The spool is drained first even when a scan is due, so a waiting request does not cause a
    // second scan on the next pass.
    if (nudged(touch_id) || now >= next_scan) {
      scan(spine_id, touch_id);
      boot_spine::log_line(touch_id, "scan done");
      // Counted from before the scan: one begun at second 100 sets the next to 130, and a request
      // at 110 moves it to 140.
      next_scan = now + kScanInterval;
    }
    std::this_thread::sleep_for(boot_spine::kPass);
  }
  boot_spine::release_perch(touch_id);
  return 0;
}

}  // namespace live::touch_loop
