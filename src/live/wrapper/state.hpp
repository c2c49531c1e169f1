#pragma once
// The one record of a wrapper process: whose Psyche it serves, which host session that is, the
// pulse period and generation, and the small bits of state the loop carries between polls.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/host.hpp"

namespace live::wrapper::state {

using host::DEFAULT_CLI_BINARY;
// Longest one host run may take; it is then ended and counts as a run without an answer.
inline constexpr std::chrono::milliseconds HOST_RUN_LIMIT{15 * 60 * 1000};
// Most output of one host run kept; a run that prints more has failed (an answer passes on as one
// message, which cannot be larger than this).
inline constexpr std::size_t HOST_OUTPUT_LIMIT = 16u * 1024u * 1024u;

struct WrapperState {
  std::string self_id;
  std::string psyche_id;     // self_id + "-psyche"
  std::string session_uuid;  // empty until a session is up (or taken over from a predecessor)
  std::uint64_t period = 0;  // seconds of an inner poll without a message
  std::uint32_t gen = 0;
  std::string session_name;
  std::uint32_t iteration = 0;
  std::filesystem::path log_path;
  std::filesystem::path exe;  // this program, run for every inner poll
  std::string cli_binary = DEFAULT_CLI_BINARY;
  std::chrono::steady_clock::time_point last_fresh_launch;
  std::optional<std::uint64_t> next_pulse_override;  // one inner poll only
  bool hydrated_from_handoff = false;
  // The spool row the last inner poll printed and left undelivered, until it is answered.
  std::optional<std::int64_t> held_row;
  // Whether the last resume run ended well: started, in time, exit 0, a JSON result of our
  // session that is no error.
  bool last_run_ok = false;
  // Whether the last host run found no cli_binary on PATH to start.
  bool host_missing = false;
  std::chrono::milliseconds host_run_limit = HOST_RUN_LIMIT;
  std::size_t host_output_limit = HOST_OUTPUT_LIMIT;

  // The state of a starting wrapper. Only a wrapper started by a hand-off (KDT_WRAPPER_HANDOFF
  // "1") takes its predecessor's record, and only a session id of the host's UUID shape; the
  // record is deleted either way, so a stale one can never steer a later cold start.
  static WrapperState create(std::string self_id, std::uint64_t period, std::uint32_t gen, std::string session_name);

  // One line in the wrapper's log; failures are ignored.
  void log(std::string_view message) const;

  // The block of outstanding alarms appended to every message fed to the session; empty when
  // none is due in the future (or the pulse file is missing or malformed).
  std::string compose_passive_context() const;

  // The override once (clearing it), else the period.
  std::uint64_t select_pulse_period();

  // Takes the Psyche's perch offline (ready and marker files removed, record and spool kept).
  void cleanup() const;
};

// Unix seconds now minus the whole seconds since `instant`.
std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point instant);
// The monotonic instant of `epoch`; now for an epoch of now or later, or one too far back.
std::chrono::steady_clock::time_point epoch_to_instant(std::int64_t epoch);

// <perch of psyche_id>/wrapper-state.json.
std::filesystem::path handoff_state_path(std::string_view psyche_id);

}  // namespace live::wrapper::state
