#pragma once
// When the wrapper starts an echo commune run: on the cadence path once Self's idle sentinel
// `.more-done` (in the Psyche's perch) is old enough, and on the forced path whenever Self's
// session-start hook asks. Runs are started detached; the wrapper never waits for them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace live::wrapper::echo_gate {

namespace fs = std::filesystem;

// How long Self must have been idle before a cadence run.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};
// The shortest pulse the gate asks for while it waits for the window to pass.
inline constexpr std::uint64_t SHORT_PULSE_FLOOR_SECS = 60;
// The sentinel's name in the Psyche's perch directory.
inline constexpr char SENTINEL_NAME[] = ".more-done";

// The gate's verdict.
struct FireDecision {
  enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
  Kind kind = Kind::SkipNoSentinel;
  std::chrono::seconds remaining{0};  // SkipSentinelFresh only: the window minus the age, never negative

  static FireDecision fire() { return {Kind::Fire, {}}; }
  static FireDecision no_sentinel() { return {Kind::SkipNoSentinel, {}}; }
  static FireDecision fresh(std::chrono::seconds remaining) { return {Kind::SkipSentinelFresh, remaining}; }
  bool operator==(const FireDecision&) const = default;
};
// "Fire", "SkipNoSentinel" or "SkipSentinelFresh { remaining: <n>s }".
std::ostream& operator<<(std::ostream& out, const FireDecision& decision);

// Whole seconds from the file's birth (its modification time where the file system keeps no
// birth time) to `now`, both cut to whole seconds first; a birth in the future reads as the
// longest age. nullopt: no time can be read.
std::optional<std::chrono::seconds> sentinel_age(const fs::path& path, std::chrono::system_clock::time_point now);

// SkipNoSentinel when nothing is at `path`; Fire when it has no readable age or is at least
// `window` old; else SkipSentinelFresh with what is left of the window.
FireDecision fire_decision(const fs::path& path, std::chrono::seconds window,
                           std::chrono::system_clock::time_point now);

// The larger of `secs` and SHORT_PULSE_FLOOR_SECS.
std::uint64_t clamp_short_pulse(std::uint64_t secs);

// "_echo-commune", then "--force" and "--forward-to-self" as asked, then the three values.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self);

// Starts `exe` with `args` detached (no wait); result: the child's id, or why it did not start.
using SpawnDetached =
    std::function<std::expected<std::uint32_t, std::string>(const fs::path& exe, const std::vector<std::string>& args)>;
// platform::process::spawn_detached with nothing else changed: the run inherits our working
// directory (Self's project) and environment.
SpawnDetached default_spawn();

// What the gate needs of the wrapper.
struct FireContext {
  std::string self_id;
  std::string psyche_id;
  fs::path exe;  // the program's own executable
  fs::path psyche_perch;  // the Psyche's perch directory, where the sentinel lies
  std::function<void(std::string_view)> log;  // one wrapper log line
  SpawnDetached spawn = default_spawn();
};

// What the cadence path did; the loop stores next_pulse_override when one is given.
struct CadenceResult {
  bool started = false;  // a run was started (and the sentinel deleted)
  std::optional<std::uint64_t> next_pulse_override;  // seconds for the next inner poll only
  bool operator==(const CadenceResult&) const = default;
};

// The cadence path, once per loop iteration: with a due sentinel, starts a run for Self's session
// (`self_session_uuid`, from Self's perch record; a missing or malformed one skips the run with a
// log line) and deletes the sentinel only once the run has started, so one idle period fires
// once; with a fresh one, asks for a pulse that ends when the window passes (at least 60 s).
CadenceResult fire_if_due(const FireContext& ctx, const std::optional<std::string>& self_session_uuid,
                          std::chrono::system_clock::time_point now);

// The forced path: logs and starts `_echo-commune --force` for `prior_uuid`, whatever the
// sentinel says; `source` is only logged. True when the run started.
bool fire_force(const FireContext& ctx, std::string_view prior_uuid, bool forward_to_self, std::string_view source);

// The fire arm of the loop, run after the signoff test: a FIRE_ECHO_COMMUNE_NOW request that
// parses and whose envelope names Self (`ctx.self_id`) as its sender starts the forced run and is
// consumed (true). Anything else gives false and goes on to the session as a message: a request
// that does not parse or comes from another sender is logged by its length only.
bool handle_fire_arm(const FireContext& ctx, std::string_view output);

}  // namespace live::wrapper::echo_gate
