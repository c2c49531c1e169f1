/*
 * Decides when an `_echo-commune` child is due and starts it through the spawn function in
 * FireContext. On the cadence path fire_if_due turns the sentinel's age into a verdict by way of
 * fire_decision and sentinel_age; on the forced path handle_fire_arm checks a control message and
 * passes its fields to fire_force. Both paths meet in start_run, which builds the argument list.
 * The sentinel file is the state the cadence path works from, and the forced path neither reads
 * nor deletes it.
 */
#include "live/wrapper/echo_gate.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "live/wrapper/control.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "yav/poll_support.hpp"

namespace live::wrapper::echo_gate {

std::ostream& operator<<(std::ostream& out, const FireDecision& decision) {
  switch (decision.kind) {
    case FireDecision::Kind::Fire: return out << "Fire";
    case FireDecision::Kind::SkipNoSentinel: return out << "SkipNoSentinel";
    case FireDecision::Kind::SkipSentinelFresh:
      return out << "SkipSentinelFresh { remaining: " << decision.remaining.count() << "s }";
  }
  // Reached when `kind` holds none of the listed values; nothing is written then.
  return out;
}

std::optional<std::chrono::seconds> sentinel_age(const fs::path& path, std::chrono::system_clock::time_point now) {
  auto born = platform::fs::birth_time(path);
  // fire_decision takes the empty result as due, so a sentinel whose time cannot be read does not
  // hold the run back for good.
  if (!born) return std::nullopt;
  // Both in whole seconds, as the loop's clock gives them: a birth that kept its fraction would
  // make every age a second short.
  const auto born_secs = std::chrono::floor<std::chrono::seconds>(*born);
  // Example: a birth at 100.7 s and a clock at 1000 s give 1000 - 100 = 900, which meets a 900 s
  // window; with the fraction kept the age would be 899.3 and miss it.
  const auto now_secs = std::chrono::floor<std::chrono::seconds>(now);
  // A clock set back makes the birth lie ahead: count the sentinel as very old, so it fires.
  if (born_secs > now_secs) return std::chrono::seconds::max();
  return now_secs - born_secs;
}

FireDecision fire_decision(const fs::path& path, std::chrono::seconds window,
                           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // With `ec` passed, a failed lookup returns false instead of throwing, so a path that cannot be
  // examined counts as having no sentinel.
  if (!fs::exists(path, ec)) return FireDecision::no_sentinel();
  auto age = sentinel_age(path, now);
  // The empty test must come first, since it guards the reads of `*age`. With a 900 s window an
  // age of 900 fires, while 840 leaves 60. What is left is above zero here, so the cast to an
  // unsigned count in fire_if_due cannot wrap.
  if (!age || *age >= window) return FireDecision::fire();
  return FireDecision::fresh(window - *age);
}

// With 300 s left the pulse is 300; with 10 s left it is raised to 60, so the run may come up to a
// minute after the window has passed.
std::uint64_t clamp_short_pulse(std::uint64_t secs) { return std::max(secs, SHORT_PULSE_FLOOR_SECS); }

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self) {
  // The views are copied into strings the vector owns, so the result may outlive the arguments.
  std::vector<std::string> args{"_echo-commune"};
  if (force) args.emplace_back("--force");
  if (forward_to_self) args.emplace_back("--forward-to-self");
  args.emplace_back(session_uuid);
  args.emplace_back(self_id);
  args.emplace_back(psyche_id);
  return args;
}

SpawnDetached default_spawn() {
  return [](const fs::path& exe, const std::vector<std::string>& args) {
    return platform::process::spawn_detached(exe, args);
  };
}

namespace {

// Calling an empty std::function throws, so this test lets a context without a log sink work.
void log_line(const FireContext& ctx, const std::string& line) {
  if (ctx.log) ctx.log(line);
}

// `ctx.spawn` is called without a test and must hold a target; FireContext fills in default_spawn
// unless the caller replaces it.
std::expected<std::uint32_t, std::string> start_run(const FireContext& ctx, std::string_view session_uuid, bool force,
                                                    bool forward_to_self) {
  return ctx.spawn(ctx.exe, build_inner_argv(session_uuid, ctx.self_id, ctx.psyche_id, force, forward_to_self));
}

}  // namespace

CadenceResult fire_if_due(const FireContext& ctx, const std::optional<std::string>& self_session_uuid,
                          std::chrono::system_clock::time_point now) {
  const fs::path sentinel = ctx.psyche_perch / SENTINEL_NAME;
  FireDecision decision = fire_decision(sentinel, ECHO_COMMUNE_WINDOW, now);
  CadenceResult result;
  switch (decision.kind) {
    case FireDecision::Kind::SkipNoSentinel: return result;
    case FireDecision::Kind::SkipSentinelFresh:
      result.next_pulse_override = clamp_short_pulse(static_cast<std::uint64_t>(decision.remaining.count()));
      return result;
    case FireDecision::Kind::Fire: break;
  }
  // The run's command line carries the id, so only a well-formed one is passed on; the sentinel
  // stays, and the gate tries again once Self's record has one.
  if (!self_session_uuid || !common::id_validate::is_claude_uuid_shape(*self_session_uuid)) {
    log_line(ctx, "[ECHO-FIRE] cadence: no usable Self session id in info.json; skipping echo-commune");
    return result;
  }
  log_line(ctx, fmt::format("[ECHO-FIRE] cadence: idle sentinel due, spawning _echo-commune session={}",
                            *self_session_uuid));
  auto pid = start_run(ctx, *self_session_uuid, false, false);
  if (!pid) {
    log_line(ctx, fmt::format("[ECHO-FIRE] cadence: spawn FAILED: {}", pid.error()));
    return result;
  }
  // Set before the deletion, so a sentinel that cannot be removed is logged but the run still
  // counts as started.
  result.started = true;
  // Deleted only now: a failed start keeps the sentinel for the next iteration, a started run
  // ends this idle period so it fires once.
  std::error_code ec;
  fs::remove(sentinel, ec);
  if (ec)
    log_line(ctx, fmt::format("[ECHO-FIRE] cadence: could not delete {}: {}", common::utf8::from_path(sentinel),
                              ec.message()));
  log_line(ctx, fmt::format("[ECHO-FIRE] cadence: started pid={}", *pid));
  return result;
}

bool fire_force(const FireContext& ctx, std::string_view prior_uuid, bool forward_to_self, std::string_view source) {
  log_line(ctx, fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
                            prior_uuid, forward_to_self, source));
  auto pid = start_run(ctx, prior_uuid, true, forward_to_self);
  if (!pid) {
    log_line(ctx, fmt::format("[FIRE-EC] spawn FAILED: {}", pid.error()));
    return false;
  }
  return true;
}

bool handle_fire_arm(const FireContext& ctx, std::string_view output) {
  // An ordinary message leaves here without a log line; the refusals further down are logged.
  if (!control::is_fire_echo_commune_now(output)) return false;
  log_line(ctx, "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  auto request = control::parse_fire_echo_commune_now(output);
  if (!request) {
    log_line(ctx, fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch",
                              output.size()));
    return false;
  }
  // Only Self's own session-start hook sends this; from anyone else it is just a message.
  auto from = yav::poll_support::parse_event_from_attr(output);
  if (!from || *from != ctx.self_id) {
    log_line(ctx, fmt::format("[FIRE-EC] sender is not Self (body_len={}); falling through to MSG dispatch",
                              output.size()));
    return false;
  }
  log_line(ctx, fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                            request->prior_uuid, request->forward_to_self, request->source));
  // The result is dropped on purpose of the return value: fire_force has logged a failed start,
  // and the request counts as consumed either way, so it does not go on as a message.
  fire_force(ctx, request->prior_uuid, request->forward_to_self, request->source);
  return true;
}

}  // namespace live::wrapper::echo_gate
