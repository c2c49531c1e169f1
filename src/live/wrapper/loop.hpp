#pragma once
// The Psyche wrapper's loop: one inner poll of the Psyche's perch at a time, the control texts the
// wrapper acts on itself (signoff, forced echo commune, drop-file notices), every other delivery
// fed to the Psyche's session, and the answer's markers relayed. The parts that live in modules of
// their own (orphan check, echo commune cadence and forced run, drop-file consumption) come in as
// functions, so the loop can be run against stand-ins.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/wrapper/control.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper::loop {

// Inner polls in a row with empty output that end the loop.
inline constexpr int MAX_CONSECUTIVE_EMPTY_EXITS = 3;
// Age of the session after which a fresh one is started.
inline constexpr std::chrono::seconds DAILY_REFRESH_AGE{86400};
// Shortest time from the start of a failing inner poll (empty output, a non-zero exit) to the
// start of the next one, so a poll that fails at once never makes the loop spin.
inline constexpr std::chrono::seconds FAILED_POLL_GAP{1};

// First and longest pause before a message whose host run did not end well is given again; the
// pause doubles from one failure to the next.
inline constexpr std::chrono::seconds UNANSWERED_RETRY_FIRST{2};
inline constexpr std::chrono::seconds UNANSWERED_RETRY_MAX{300};

// How long the host command line may stay missing from PATH, from the first message (or pulse)
// that found it gone, before the loop ends: an update of the host swaps it out for moments, a
// removed one never comes back. A cold start that cannot find it for its first session ends at
// once.
inline constexpr std::chrono::minutes HOST_MISSING_LIMIT{10};

// What an arm did with a delivered text.
enum class ArmOutcome {
  Miss,       // not for this arm: go on and feed it to the session
  Continue,   // consumed: next iteration
  BreakLoop,  // consumed, and the wrapper must end
};

// One inner poll: exit code and standard output; nothing when it could not be started.
using PollResult = std::optional<std::pair<int, std::string>>;

// The loop's collaborators. Every member has a working default (default_arms).
struct Arms {
  std::function<PollResult(state::WrapperState&)> poll_psyche;
  // True once Self is confirmed gone.
  std::function<bool(state::WrapperState&)> check_orphan;
  // The cadence path of the echo commune (may start a run or set next_pulse_override).
  std::function<void(state::WrapperState&)> fire_echo_commune_if_due;
  // A parsed FIRE_ECHO_COMMUNE_NOW request: start the forced echo commune.
  std::function<void(state::WrapperState&, const control::FireRequest&)> fire_echo_commune_force;
  // The drop-file arm over the inner poll's output.
  std::function<ArmOutcome(state::WrapperState&, std::string_view output)> file_drop_arm;
  // The newer executable waiting for a hand-off, if any.
  std::function<std::optional<std::filesystem::path>()> handoff_available;
  // Hands over to the target; returns only when the successor did not start.
  std::function<void(state::WrapperState&, const std::filesystem::path&)> perform_handoff;
  // The session operations.
  std::function<void(state::WrapperState&)> init_session;
  std::function<std::optional<std::string>(state::WrapperState&, std::string_view)> resume_session;
  std::function<bool(state::WrapperState&, std::string_view)> final_session;
  std::function<std::optional<std::string>(state::WrapperState&, std::string_view)> pulse_trigger_recovery;
  // Sends a relayed marker: target, sender, body.
  std::function<void(std::string_view, std::string_view, std::string_view)> deliver;
  // Waits (the hand-off back-off, the gap after a failing poll).
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The real collaborators.
Arms default_arms();

// The inner poll's arguments: poll <psyche_id> listen --psyche --pulse-interval <secs> --once.
std::vector<std::string> poll_args(std::string_view psyche_id, std::uint64_t period);
// Periods from which on the inner poll has no time limit (some 30 years).
inline constexpr std::chrono::seconds POLL_LIMIT_MAX_PERIOD{std::uint64_t{1} << 30};
// Runs one inner poll of `exe` with YAV_UNDER_WRAPPER "1" and waits for it, at most the period
// and a host run's limit (then its output counts as empty); logs its exit code and trimmed
// standard error.
PollResult poll_psyche(state::WrapperState& s);

// The fire arm: true when the output was a valid FIRE_ECHO_COMMUNE_NOW request sent by Self and
// `dispatch` was called; a matching text that does not parse or comes from another sender is
// logged (by length) and left to the session.
bool handle_fire_echo_commune_arm(const state::WrapperState& s, std::string_view output,
                                  const std::function<void(const control::FireRequest&)>& dispatch);

// Sends each marker of `answer` on: REPLY to the output's `from` (Self when there is none),
// NOTIFY to Self, always from the Psyche's perch; a REPLY that would go to the Psyche's own perch
// goes to Self. Failures stay inside.
void relay_markers(const state::WrapperState& s, std::string_view output, std::string_view answer, const Arms& arms);

// The loop, from the first session (or the predecessor's) to the end; cleans up before it returns.
// A successful hand-off ends the process inside it. Beside the loop's other ends: a cold start
// whose first session finds no host command line on PATH ends before its first poll, and a
// message answered while the host has been missing for HOST_MISSING_LIMIT ends the loop.
void run(state::WrapperState& s, const Arms& arms);

// `_psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME`: 0 once the loop has ended; 1 for a bad id.
int run_wrapper(const std::string& self_id, std::uint64_t period, std::uint32_t gen, const std::string& session_name);

}  // namespace live::wrapper::loop
