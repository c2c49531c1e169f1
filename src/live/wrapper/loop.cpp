#include "live/wrapper/loop.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/delivery.hpp"
#include "common/diagnostics.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/self_id.hpp"
#include "live/start.hpp"
#include "live/wrapper/log.hpp"
#include "common/time.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/echo_gate.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/orphan.hpp"
#include "platform/process.hpp"
#include "yav/poll.hpp"
#include "yav/poll_support.hpp"

namespace live::wrapper::loop {

namespace fs = std::filesystem;
using state::WrapperState;

namespace {

bool ready_exists(const WrapperState& s) {
  std::error_code ec;
  return fs::exists(common::yavery::ready_file(s.psyche_id), ec);
}

const char* word(bool b) { return b ? "true" : "false"; }

bool is_blank(std::string_view text) { return common::utf8::trim(text).empty(); }

// The row id of the poll's held-row line, when its standard error has one.
std::optional<std::int64_t> held_row_of(std::string_view err) {
  const std::size_t at = err.find(yav::poll::kHeldRowTag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = err.substr(at + std::string_view(yav::poll::kHeldRowTag).size());
  digits = digits.substr(0, digits.find_first_not_of("0123456789"));
  std::int64_t id = 0;
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  for (char c : digits) id = id * 10 + (c - '0');
  return id;
}

// The held row has been dealt with: flagged delivered, so the next poll moves on.
void settle(const WrapperState& s, std::optional<std::int64_t> row) {
  if (!row) return;
  if (auto marked = common::spool::mark_delivered(s.psyche_id, {*row}, common::yavery::yavery_dir()); !marked)
    s.log(fmt::format("spool row {} not flagged delivered: {}", *row, marked.error()));
}

}  // namespace

std::vector<std::string> poll_args(std::string_view psyche_id, std::uint64_t period) {
  return {"poll", std::string(psyche_id), "listen", "--psyche", "--pulse-interval", std::to_string(period), "--once"};
}

PollResult poll_psyche(WrapperState& s) {
  platform::process::RunOptions options;
  // Set on top of our environment, replacing a same-named variable of any case on Windows.
  options.env = {{common::handoff::UNDER_WRAPPER_ENV, "1"}};
  const std::uint64_t period = s.select_pulse_period();
  // The poll ends by itself once its period has passed; one that outlives it by a host run's
  // limit hangs, and would hold the loop for good.
  if (period < static_cast<std::uint64_t>(POLL_LIMIT_MAX_PERIOD.count()))
    options.time_limit = std::chrono::seconds(period) + std::chrono::ceil<std::chrono::seconds>(s.host_run_limit);
  auto captured = platform::process::run_captured(s.exe, poll_args(s.psyche_id, period), options);
  if (!captured) {
    s.log(fmt::format("poll spawn FAILED: {}", captured.error()));
    return std::nullopt;
  }
  if (captured->timed_out) {
    // Its output is whatever it printed before it hung: no whole message, so none is fed.
    s.log(fmt::format("poll ended after {}s without finishing: counted as an empty poll",
                      options.time_limit->count() / 1000));
    return std::pair{captured->exit_code, std::string()};
  }
  s.log(fmt::format("poll exited code={} stderr={}", captured->exit_code,
                    common::utf8::trim(common::utf8::sanitize(captured->err))));
  s.held_row = held_row_of(captured->err);
  return std::pair{captured->exit_code, common::utf8::sanitize(captured->out)};
}

bool handle_fire_echo_commune_arm(const WrapperState& s, std::string_view output,
                                  const std::function<void(const control::FireRequest&)>& dispatch) {
  if (!control::is_fire_echo_commune_now(output)) return false;
  s.log("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  auto request = control::parse_fire_echo_commune_now(output);
  if (!request) {
    s.log(fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch", output.size()));
    return false;
  }
  // Only Self's own session-start hook sends this; from anyone else it is just a message.
  auto from = yav::poll_support::parse_event_from_attr(output);
  if (!from || *from != s.self_id) {
    s.log(fmt::format("[FIRE-EC] sender is not Self (body_len={}); falling through to MSG dispatch", output.size()));
    return false;
  }
  s.log(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}", request->prior_uuid,
                    word(request->forward_to_self), request->source));
  dispatch(*request);
  return true;
}

void relay_markers(const WrapperState& s, std::string_view output, std::string_view answer, const Arms& arms) {
  for (const auto& marker : claude::parse_markers(answer)) {
    try {
      if (marker.type == "REPLY") {
        std::string target = yav::poll_support::parse_event_from_attr(output).value_or(s.self_id);
        // An answer to the Psyche's own perch would come back as its next message: a loop of runs.
        if (target == s.psyche_id) target = s.self_id;
        s.log(fmt::format("[MARKER] REPLY to {}: {} chars", target, marker.content.size()));
        arms.deliver(target, s.psyche_id, marker.content);
      } else if (marker.type == "NOTIFY") {
        s.log(fmt::format("[MARKER] NOTIFY to {}: {} chars", s.self_id, marker.content.size()));
        arms.deliver(s.self_id, s.psyche_id, marker.content);
      } else {
        s.log(fmt::format("[MARKER] unknown marker type: {}", marker.type));
      }
    } catch (const std::exception& e) {
      s.log(fmt::format("[MARKER] delivery failed: {}", e.what()));
    } catch (...) {
      s.log("[MARKER] delivery failed");
    }
  }
}

namespace {

echo_gate::FireContext fire_context(const WrapperState& s) {
  echo_gate::FireContext ctx;
  ctx.self_id = s.self_id;
  ctx.psyche_id = s.psyche_id;
  ctx.exe = s.exe;
  ctx.psyche_perch = common::yavery::perch_dir(s.psyche_id);
  ctx.log = [&s](std::string_view line) { s.log(line); };
  return ctx;
}

bool check_orphan(WrapperState& s) {
  orphan::OrphanContext ctx;
  ctx.self_id = s.self_id;
  ctx.psyche_id = s.psyche_id;
  ctx.exe = s.exe;
  ctx.log = [&s](std::string_view line) { s.log(line); };
  orphan::OrphanCheck check = orphan::check_orphan(ctx);
  switch (check.verdict) {
    case orphan::Verdict::SelfAlive:
    case orphan::Verdict::Recovered: return false;
    case orphan::Verdict::SignoffPending:
      if (!claude::final_session(s, check.envelope)) return false;
      // Self is gone: the agent ends signed off, not looking online with no one behind it.
      orphan::leave_self_signed_off(s.self_id);
      return true;
    case orphan::Verdict::Orphaned:
      // Run here rather than spooled to ourselves: the stale-signoff drain of a successor would
      // discard it, and this wrapper ends now anyway.
      claude::final_session(s, check.envelope);
      orphan::leave_self_signed_off(s.self_id);
      return true;
  }
  return false;
}

void fire_if_due(WrapperState& s) {
  auto result = echo_gate::fire_if_due(fire_context(s), orphan::read_self_session_uuid_from_info(s.self_id),
                                       std::chrono::system_clock::time_point(
                                           std::chrono::seconds(common::time::now_secs())));
  if (result.next_pulse_override) s.next_pulse_override = result.next_pulse_override;
}

ArmOutcome file_drop_arm(WrapperState& s, std::string_view output) {
  auto log = [&s](std::string_view line) { s.log(line); };
  file_drop::DropSession session;
  session.resume_with_exit = [&s](const std::string& envelope) {
    return claude::resume_session_with_exit(s, envelope).second;
  };
  session.final_session = [&s](const std::string& envelope) { (void)claude::final_session(s, envelope); };
  file_drop::Dispatcher dispatcher;
  dispatcher.dispatch_drop = [&](const file_drop::Drop& drop) {
    return file_drop::process_file_drop(drop, s.self_id, session, log);
  };
  dispatcher.log_line = log;
  switch (file_drop::handle_file_drop_arm(output, s.self_id, file_drop::recorded_cwd(s.self_id), dispatcher)) {
    case file_drop::FileDropOutcome::Miss: return ArmOutcome::Miss;
    case file_drop::FileDropOutcome::Continue: return ArmOutcome::Continue;
    case file_drop::FileDropOutcome::BreakLoop: return ArmOutcome::BreakLoop;
  }
  return ArmOutcome::Miss;
}

}  // namespace

Arms default_arms() {
  Arms a;
  a.poll_psyche = poll_psyche;
  a.check_orphan = check_orphan;
  a.fire_echo_commune_if_due = fire_if_due;
  a.fire_echo_commune_force = [](WrapperState& s, const control::FireRequest& r) {
    (void)echo_gate::fire_force(fire_context(s), r.prior_uuid, r.forward_to_self, r.source);
  };
  a.file_drop_arm = file_drop_arm;
  a.handoff_available = [] { return common::handoff::handoff_available(); };
  a.perform_handoff = [](WrapperState& s, const fs::path& target) { lifecycle::perform_wrapper_handoff(s, target); };
  a.init_session = claude::init_session;
  a.resume_session = claude::resume_session_checked;
  a.final_session = claude::final_session;
  a.pulse_trigger_recovery = claude::handle_pulse_trigger_recovery;
  a.deliver = [](std::string_view target, std::string_view from, std::string_view body) {
    common::delivery::deliver_body(target, from, body);
  };
  a.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  a.now = [] { return common::time::now_monotonic(); };
  return a;
}

namespace {

using Instant = std::chrono::steady_clock::time_point;

// No hand-off is tried again before `retry_at` once a successor failed to start.
struct HandoffRetry {
  std::optional<Instant> retry_at;
  bool may(const Arms& arms) const { return !retry_at || arms.now() >= *retry_at; }
  void failed(const Arms& arms) { retry_at = arms.now() + lifecycle::HANDOFF_RETRY_BACKOFF; }
};

// A message whose run failed is given again after a pause that grows.
struct UnansweredRetry {
  std::chrono::seconds gap = UNANSWERED_RETRY_FIRST;
  Instant retry_at{};
};

// What paces the polls: the last one's start and failure, the came-up file written once, and
// the pause before an unanswered message is given again.
struct Pacing {
  bool last_poll_failed = false;
  Instant last_poll_started{};
  bool came_up = false;
  UnansweredRetry unanswered;
};

// Since when the host command line has been missing from PATH, while it is.
struct HostMissing {
  bool missing = false;
  Instant since{};
};

// Whether the host command line has been missing for HOST_MISSING_LIMIT, counted from the first
// run that found it gone; the first miss and the end are logged.
bool host_gone_for_good(const WrapperState& s, const Arms& arms, HostMissing& m) {
  if (!s.host_missing) {
    m.missing = false;
    return false;
  }
  const Instant now = arms.now();
  if (!m.missing) {
    m = {true, now};
    s.log(fmt::format("{} not found on PATH; the wrapper ends if it is still missing in {} minutes", s.cli_binary,
                      HOST_MISSING_LIMIT.count()));
    return false;
  }
  if (now - m.since < HOST_MISSING_LIMIT) return false;
  s.log(fmt::format("{} not found on PATH for {} minutes: no Psyche session can run, exiting loop", s.cli_binary,
                    HOST_MISSING_LIMIT.count()));
  return true;
}

// Before each poll: the daily fresh session, the gap after a failed poll, the came-up file (once)
// and the pause before an unanswered message is given again.
void before_poll(WrapperState& s, const Arms& arms, Pacing& p) {
  if (arms.now() - s.last_fresh_launch > DAILY_REFRESH_AGE) {
    s.log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
    arms.init_session(s);
    s.last_fresh_launch = arms.now();
  }
  if (p.last_poll_failed) {
    const auto since = arms.now() - p.last_poll_started;
    if (since < FAILED_POLL_GAP) arms.sleep(std::chrono::ceil<std::chrono::milliseconds>(FAILED_POLL_GAP - since));
  }
  if (!p.came_up) {
    // What a start waits for before it reports this wrapper up.
    if (auto w = live::start::write_came_up(s.self_id, platform::process::current_pid()); !w)
      s.log(fmt::format("came-up file not written: {}", w.error()));
    p.came_up = true;
  }
  if (const auto now = arms.now(); now < p.unanswered.retry_at)
    arms.sleep(std::chrono::ceil<std::chrono::milliseconds>(p.unanswered.retry_at - now));
  p.last_poll_started = arms.now();
}

// The poll deferred to a hand-off: tries it (or waits out the pause after a failed one).
void hand_off_from_defer(WrapperState& s, const Arms& arms, HandoffRetry& handoff) {
  s.log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
  if (!handoff.may(arms)) {
    // The poll defers at once while a target is offered: without a pause this would spin.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(*handoff.retry_at - arms.now());
    s.log(fmt::format("HANDOFF wrapper (from defer): last spawn failed, retrying in {}s", wait.count()));
    arms.sleep(wait);
  } else if (auto target = arms.handoff_available()) {
    s.log(fmt::format("HANDOFF wrapper (from defer): target={}", common::utf8::from_path(*target)));
    arms.perform_handoff(s, *target);
    s.log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
    handoff.failed(arms);
  } else {
    s.log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
  }
}

// Runs the Psyche on a message (a pulse included) and relays its markers; a held spool row is
// settled once answered, else given again later.
void answer(WrapperState& s, const Arms& arms, const std::string& output, std::optional<std::int64_t> held,
            UnansweredRetry& unanswered) {
  const bool pulse = control::is_pulse_trigger(output);
  s.last_run_ok = false;
  std::optional<std::string> reply = arms.resume_session(s, output);
  bool answered = s.last_run_ok;
  // A message whose run failed gets the recovery a silent pulse gets: else a lost session
  // would fail it, and every message behind it, for good.
  if ((pulse || (held && !answered)) && !reply) {
    reply = arms.pulse_trigger_recovery(s, output);
    answered = s.last_run_ok || reply.has_value();
  }
  if (reply) relay_markers(s, output, *reply, arms);
  if (!held) return;
  if (answered) {
    settle(s, held);
    unanswered.gap = UNANSWERED_RETRY_FIRST;
  } else {
    // Kept in the spool: the next poll gives it again, after a pause that grows.
    s.log(fmt::format("spool row {} not answered; retrying in {}s", *held, unanswered.gap.count()));
    unanswered.retry_at = arms.now() + unanswered.gap;
    unanswered.gap = std::min(unanswered.gap * 2, UNANSWERED_RETRY_MAX);
  }
}

}  // namespace

void run(WrapperState& s, const Arms& arms) {
  s.log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", s.gen, s.session_name,
                    word(s.hydrated_from_handoff)));
  if (s.hydrated_from_handoff) {
    s.log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  } else {
    arms.init_session(s);
    // A wrapper with no host to run would only keep the Psyche looking online: the start that
    // waits for it reports it ended instead.
    if (s.host_missing) {
      s.log(fmt::format("{} not found on PATH: no Psyche session can run, exiting", s.cli_binary));
      s.cleanup();
      return;
    }
  }
  lifecycle::drain_stale_init_signoffs(s);

  int consecutive_empty = 0;
  HandoffRetry handoff;
  Pacing pacing;
  HostMissing host_missing;

  for (;;) {
    ++s.iteration;
    s.log(fmt::format("poll iteration {} starting", s.iteration));
    if (arms.check_orphan(s)) {
      s.log("orphan confirmed, breaking inner-poll loop");
      break;
    }
    arms.fire_echo_commune_if_due(s);

    if (handoff.may(arms)) {
      if (auto target = arms.handoff_available()) {
        s.log(fmt::format("HANDOFF wrapper: new target={}", common::utf8::from_path(*target)));
        arms.perform_handoff(s, *target);
        s.log("HANDOFF wrapper: spawn failed, continuing as self");
        handoff.failed(arms);
      }
    }

    const bool ready = ready_exists(s);
    s.log(fmt::format("ready file exists: {}", word(ready)));
    if (!ready) {
      s.log("ready file gone before poll, exiting");
      break;
    }

    before_poll(s, arms, pacing);
    s.held_row.reset();
    auto polled = arms.poll_psyche(s);
    if (!polled) break;
    const std::optional<std::int64_t> held = std::exchange(s.held_row, std::nullopt);
    auto& [exit_code, output] = *polled;
    pacing.last_poll_failed = exit_code != 0 || is_blank(output);
    if (exit_code == yav::poll::PERCH_HELD_EXIT_CODE) {
      // Someone else's poll has the perch: it is theirs now, and nothing of it is ours to take down.
      s.log("poll found the perch held by another process; leaving without tearing anything down");
      return;
    }

    if (exit_code == yav::poll::HANDOFF_DEFER_EXIT_CODE) {
      hand_off_from_defer(s, arms, handoff);
      // A deferring poll says nothing by design: its silence is no sign of a teardown.
      if (is_blank(output)) continue;
    }

    if (is_blank(output)) {
      ++consecutive_empty;
      s.log(fmt::format("poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and re-arming)",
                        consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
      if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
        s.log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
        break;
      }
      if (!ready_exists(s)) {
        s.log("ready file gone after empty poll, exiting");
        break;
      }
      continue;
    }
    consecutive_empty = 0;
    s.log(fmt::format("poll returned {} bytes", output.size()));

    if (control::is_init_signoff_envelope(output) && arms.final_session(s, output)) {
      settle(s, held);
      break;
    }

    if (handle_fire_echo_commune_arm(s, output,
                                     [&](const control::FireRequest& r) { arms.fire_echo_commune_force(s, r); })) {
      settle(s, held);
      continue;
    }

    const ArmOutcome drop = arms.file_drop_arm(s, output);
    if (drop != ArmOutcome::Miss) settle(s, held);
    if (drop == ArmOutcome::Continue) continue;
    if (drop == ArmOutcome::BreakLoop) {
      s.log("file_drop signoff teardown — breaking inner-poll loop");
      break;
    }

    answer(s, arms, output, held, pacing.unanswered);
    if (host_gone_for_good(s, arms, host_missing)) break;
    if (!ready_exists(s)) break;
  }
  s.cleanup();
}

int run_wrapper(const std::string& self_id, std::uint64_t period, std::uint32_t gen, const std::string& session_name) {
  if (auto bad = live::invalid_live_id_message(self_id)) {
    return common::diagnostics::fail("error: " + *bad);
  }
  // Before anything is read or written: a wrapper that cannot have the perch changes nothing.
  const fs::path log_path = log::log_path(self_id);
  auto held = lifecycle::take_perch(common::id_validate::psyche_id(self_id),
                                    [&](std::string_view line) { log::append_line(log_path, line); });
  if (!held) return 0;
  WrapperState s = WrapperState::create(self_id, period, gen, session_name);
  run(s, default_arms());
  return 0;
}

}  // namespace live::wrapper::loop
