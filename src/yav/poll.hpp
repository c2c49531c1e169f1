#pragma once
// The poll: keeps one perch listening and prints everything that reaches it, one line per
// delivery, on standard output. Also the perch set-up it shares with the `setup` command.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.hpp"
#include "common/yavery.hpp"

namespace yav::poll {

// Status of an inner poll that defers to its wrapper because a newer executable waits.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;
// Status of an inner poll whose perch another process polls: its wrapper cannot take the perch.
inline constexpr int PERCH_HELD_EXIT_CODE = 3;
// Written on standard error, followed by the row id, by a Psyche's inner poll for the spool row
// it printed and left undelivered: its wrapper flags it once the host has answered it.
inline constexpr char kHeldRowTag[] = "HELD_ROW:";
// Written on standard error, followed by the perch id, when the poll defers.
inline constexpr char kHandoffDeferTag[] = "HANDOFF_DEFER:";
// The raw line printed when the pulse interval runs out: prefix, UTC time, suffix.
inline constexpr char kPulseTriggerPrefix[] = "PULSE_TRIGGER (";
inline constexpr char kPulseTriggerSuffix[] = ")";
// The lock file in a perch directory that its running poll holds.
using common::yavery::kPollLockName;
// The pid that a perch without a running poll records.
inline constexpr char kBusyPid[] = "BUSY";

// The parsed `poll` command.
struct Options {
  std::string id;
  std::string mode = "listen";
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout_ms = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> pulse_interval_secs;
  bool once = false;
  // False for a poll that may never start a successor (ring's wait).
  bool may_hand_off = true;
  // Recreate the `ready` marker of a stopped perch instead of ending at once.
  bool bring_online = false;
  // Waiting for a reply to ring: a perch polled elsewhere gets the reply there, which is no failure.
  bool ring_reply = false;
};

// The state a new record takes: Psyche wins over Live, Live over Listener.
common::types::PerchState state_for(bool live, bool psyche);

// The session id a new record takes: `given`, else YAV_SESSION_ID when set and non-empty, else a
// generated one. An id that the hooks never match (common::session_perch::usable_session_id) is
// refused with one line naming where it came from.
std::expected<std::string, std::string> session_id_for(const std::optional<std::string>& given);

// Creates the perch directory, writes a new record for `id` (parent_pid from the agent-host
// ancestor, cwd for a Live perch) through the atomic record writer, adds the project history of
// the current directory, and creates the `ready` marker. `id` must be valid. Error: one line.
std::expected<void, std::string> set_up_perch(std::string_view id, std::string_view mode,
                                              common::types::PidValue pid, std::string session_id,
                                              common::types::PerchState state);

// Makes `info`, the existing record of `id`, the record of the calling session as set_up_perch
// writes one: `state`, `session_id`, parent_pid and (for a Live perch) cwd as it sets them; the
// pid, start time, mode and the other fields stay. Then as set_up_perch: the record is written,
// the project history added and the `ready` marker created. Error: one line.
std::expected<void, std::string> adopt_perch(std::string_view id, common::types::InfoJson info,
                                             std::string session_id, common::types::PerchState state);

// "PULSE_TRIGGER (<UTC now as %Y-%m-%dT%H:%M:%SZ>)".
std::string pulse_trigger_line();

// The `poll` command: returns the exit status (0 normal end, 1 reported failure, 2 deferral,
// 3 under a wrapper for a perch another process polls).
int run(const Options& options);

// The `setup` command: sets the perch up with pid "BUSY" and prints one confirmation line.
int run_setup(const std::string& id, const std::string& mode);

}  // namespace yav::poll
