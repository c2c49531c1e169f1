#pragma once
// The Spine supervisor: `live boot-spine` starts it, its loop (`_spine-wrapper`) starts Touch and
// revives the live agents whose Psyche wrapper Touch reports dead with the dead-Psyche line
// "PSYCHE_DEAD: <psyche perch id>". Also what the Spine and Touch loops share.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.hpp"
#include "platform/file_lock.hpp"

namespace live::boot_spine {

// The hidden commands of the two loops.
inline constexpr char kSpineCommand[] = "_spine-wrapper";
inline constexpr char kTouchCommand[] = "_touch-wrapper";
// A dead Psyche is revived at most once in this time, so one that dies at once is not restarted
// in a tight loop.
inline constexpr std::chrono::minutes kReviveSpacing{10};
// How often both loops look at their perch (and the Spine at its spool).
inline constexpr std::chrono::milliseconds kPass{500};

// "PSYCHE_DEAD: " followed by the Psyche perch id.
std::string psyche_dead_line(std::string_view psyche_id);

// The id after the first "PSYCHE_DEAD: " of `message`, up to the first '<' or line feed, trimmed;
// nullopt when there is none or it holds anything but [A-Za-z0-9_-]. A slice of `message`.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view message);

// "<id>-touch": the Touch perch that `live boot-spine ID` gives its Spine.
std::string touch_id_for(std::string_view spine_id);

// Size at which supervisor.log is set aside as supervisor.log.1 (replacing an older one) and
// started again.
inline constexpr std::uintmax_t SUPERVISOR_LOG_LIMIT = 1024 * 1024;

// Appends one stamped line to <perch>/supervisor.log of a Spine or Touch perch, their only report
// once detached; a link, FIFO or device at that name is not written. Failures are ignored.
void log_line(std::string_view perch, std::string_view line);

// Takes the perch of a supervisor loop over: the loop holds the perch's poll lock, as a poll
// does, while a ready perch of `state` (spine or touch) gets this process's pid in its record.
// nullopt when the perch is not ready (it was stopped), its record is missing or of another role,
// or another process holds its lock; the loop then ends at once. Keep the lock while the loop runs.
std::optional<platform::file_lock::Lock> claim_perch(std::string_view perch, common::types::PerchState state);

// Gives the record back on leaving: pid "BUSY", only while it still names this process.
void release_perch(std::string_view perch);

// True while the perch's ready marker exists.
bool perch_ready(std::string_view perch);

// The pid recorded for `perch` when it names the perch's running loop, a process of this program
// other than us (yav::cleanup::is_recorded_poll).
std::optional<std::uint32_t> running_supervisor(std::string_view perch);

// Sets up the perch `id` for a supervisor of `state` (a ready record, pid "BUSY"). Refuses a
// perch that belongs to another kind of agent. `id` must be valid. Error: one line.
std::expected<void, std::string> set_up_supervisor_perch(std::string_view id, common::types::PerchState state);

// `live boot-spine ID`: sets up the perches ID (spine) and ID-touch (touch), starts the Spine
// loop detached and prints one line. Refuses an invalid id and a Spine that runs already. 0, or 1
// after one line on standard error.
int run_boot(const std::string& id);

// What the Spine does with one message from its spool: a PSYCHE_DEAD line counts only from
// `touch_id`, and the agent is revived only when its wrapper pid file still names no running
// wrapper, its Self perch is ready and it was not revived in the last kReviveSpacing. `revive`
// is the `live revive` of the agent; the result is the line the Spine logs.
class DeadPsycheHandler {
 public:
  using Clock = std::chrono::steady_clock;
  using Revive = int (*)(const std::string& self_id);
  DeadPsycheHandler(std::string touch_id, Revive revive) : touch_id_(std::move(touch_id)), revive_(revive) {}
  std::string handle(std::string_view from, std::string_view body, Clock::time_point now);

 private:
  std::string touch_id_;
  Revive revive_;
  std::vector<std::pair<std::string, Clock::time_point>> last_revive_;
};

// `_spine-wrapper SPINE_ID TOUCH_ID`: the Spine loop. Ends (0) when its perch's ready marker goes.
int run_spine(const std::string& spine_id, const std::string& touch_id);

}  // namespace live::boot_spine
