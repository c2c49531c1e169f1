/*
 * Sets up the record a wrapper process runs on, either cold or from what its predecessor left on
 * disk, and offers the loop its log, alarm block, pulse period and final tidying. The start time
 * of the session crosses a hand-off as Unix seconds, since a steady_clock instant has no fixed
 * link to the calendar; the two conversion functions bridge that. The hand-off record is consumed
 * on reading, and cleanup removes one that is still there.
 */
#include "live/wrapper/state.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/event_escape.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/wrapper_state.hpp"
#include "common/yavery.hpp"
#include "live/start.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/log.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"

namespace live::wrapper::state {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Part seconds are cut off: at Unix time 1000, an instant 90.7 seconds ago gives 1000 - 90 = 910.
std::int64_t instant_to_epoch(steady_clock::time_point instant) {
  const auto now = common::time::now_secs();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(common::time::now_monotonic() - instant).count();
  return now - elapsed;
}

// The reverse of instant_to_epoch: at Unix time 1000, epoch 910 gives the instant 90 seconds back.
// Epochs that cannot be placed give now, which is an age of zero.
steady_clock::time_point epoch_to_instant(std::int64_t epoch) {
  const auto now = common::time::now_monotonic();
  const auto now_epoch = common::time::now_secs();
  // An epoch ahead of us can come from a system clock that was set back; it must not yield an
  // instant in the future.
  if (epoch >= now_epoch) return now;
  // An epoch so far back that the difference itself, or the instant, cannot be represented.
  constexpr auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::duration::max()).count();
  // The limit is moved to the side of now_epoch because now_epoch - epoch could overflow for a
  // hugely negative epoch. Past this test both that difference and its conversion to clock ticks
  // fit.
  if (epoch < now_epoch - max_secs) return now;
  const auto back = std::chrono::duration_cast<steady_clock::duration>(std::chrono::seconds(now_epoch - epoch));
  // Adding back to the minimum cannot overflow, whereas now - back could drop below it, so the
  // test is written this way round.
  if (now.time_since_epoch() < steady_clock::duration::min() + back) return now;
  return now - back;
}

fs::path handoff_state_path(std::string_view psyche_id) {
  return common::yavery::perch_dir(psyche_id) / common::wrapper_state::WRAPPER_STATE_FILE;
}

WrapperState WrapperState::create(std::string self_id, std::uint64_t period, std::uint32_t gen,
                                  std::string session_name) {
  WrapperState s;
  // Must come before the move on the next line, which takes the text out of self_id.
  s.psyche_id = common::id_validate::psyche_id(self_id);
  s.self_id = std::move(self_id);
  s.period = period;
  s.gen = gen;
  s.session_name = std::move(session_name);
  // Set before the hand-off part below, which already writes to the log.
  s.log_path = log::log_path(s.self_id);
  // Without a readable path the name is looked up on PATH, as a shell would.
  s.exe = platform::process::current_exe().value_or(fs::path("yav"));
  s.last_fresh_launch = common::time::now_monotonic();

  const fs::path record_path = handoff_state_path(s.psyche_id);
  const bool handed_over =
      platform::env::get(common::handoff::WRAPPER_HANDOFF_ENV) == std::optional<std::string>("1");
  std::error_code ec;
  if (handed_over) {
    if (auto record = common::wrapper_state::load_and_delete(record_path)) {
      // The record is taken whole or not at all: with a refused id, gen keeps the argument's value
      // and the launch time stays now.
      if (common::id_validate::is_claude_uuid_shape(record->session_uuid)) {
        s.session_uuid = record->session_uuid;
        s.gen = record->gen;
        s.last_fresh_launch = epoch_to_instant(record->last_fresh_launch_epoch);
        s.hydrated_from_handoff = true;
      } else {
        s.log(fmt::format("HANDOFF: wrapper-state.json holds no usable session id ({} bytes); starting cold",
                          record->session_uuid.size()));
      }
    }
  } else if (fs::exists(record_path, ec)) {
    // Left by a hand-off whose successor never started: this cold start must not take it up.
    (void)common::wrapper_state::load_and_delete(record_path);
    s.log("discarded stale wrapper-state.json (not started by a hand-off)");
  }
  return s;
}

void WrapperState::log(std::string_view message) const { log::append_line(log_path, message); }

// A missing or malformed file gives an empty text, while a bad entry is skipped alone and the rest
// are still listed.
std::string WrapperState::compose_passive_context() const {
  const fs::path path = common::yavery::pulse_dir() / common::utf8::to_path(self_id + ".json");
  auto text = platform::fs::read_file(path);
  if (!text) return "";
  auto doc = common::json::parse(*text);
  if (!doc || !doc->value.is_array() || doc->value.empty()) return "";
  const auto now = common::time::now_secs();
  std::string lines;
  for (const auto& entry : doc->value) {
    if (!entry.is_object()) continue;
    auto epoch = entry.find("epoch");
    auto message = entry.find("message");
    if (epoch == entry.end() || message == entry.end() || !message->is_string()) continue;
    std::int64_t at = 0;
    // Tested first because is_number_integer is also true for unsigned values. The range check
    // keeps the cast to a signed number exact.
    if (epoch->is_number_unsigned()) {
      const auto u = epoch->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      at = static_cast<std::int64_t>(u);
    } else if (epoch->is_number_integer()) {
      at = epoch->get<std::int64_t>();
    } else {
      continue;
    }
    // Only strictly later alarms count: at time 1000, epoch 1000 is dropped and 1001 is listed.
    if (at <= now) continue;
    lines += fmt::format("  epoch {}: {}\n", at, common::event_escape::quote_literal(message->get<std::string>()));
  }
  if (lines.empty()) return "";
  return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                     common::utf8::from_path(path));
}

std::uint64_t WrapperState::select_pulse_period() {
  // Reading and clearing are one step. With period 300 and an override of 60, the first call gives
  // 60 and the next 300; an override of 0 is returned as 0, since only its presence is tested.
  auto override_secs = std::exchange(next_pulse_override, std::nullopt);
  return override_secs.value_or(period);
}

void WrapperState::cleanup() const {
  yav::cleanup::soft_stop_perch(common::yavery::perch_dir(psyche_id), psyche_id);
  std::error_code ec;
  // The error_code form does not throw when the removal fails, so the steps below still run.
  fs::remove(handoff_state_path(psyche_id), ec);
  // A successor's pid file stays: only our own entry goes.
  live::start::remove_wrapper_pid_if(self_id, platform::process::current_pid());
  live::start::remove_came_up_if(self_id, platform::process::current_pid());
}

}  // namespace live::wrapper::state
