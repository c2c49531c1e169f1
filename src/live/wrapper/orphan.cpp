/*
 * Works out whether the Psyche has lost its Self and, if so, which signoff text its final session
 * gets. The check runs in a fixed order: liveness, a signoff already spooled, the echo commune
 * run, the grace period, then liveness and spool once more. Facts are read afresh from Self's
 * perch and the Psyche's spool, so no state is kept in memory between calls. The outcome is only a
 * verdict with an envelope; running the final session, and then leave_self_signed_off, is up to
 * the caller.
 */
#include "live/wrapper/orphan.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/git.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/control.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"

namespace live::wrapper::orphan {

// The id is validated before a path is built from it, and a bad one counts as gone. The ready
// marker is tested first: without it Self is gone even if its process still runs.
bool self_alive(std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return false;
  std::error_code ec;
  if (!fs::exists(common::yavery::ready_file(self_id), ec)) return false;
  const fs::path record = common::yavery::info_file(self_id);
  auto info = common::types::read_info_file(record);
  // With the ready marker present, an unreadable record is no proof that Self ended. Answering
  // false here would send check_orphan down the path that ends the Psyche.
  if (!info) return true;
  // The host process outlives the listener's re-polls; the listener alone would look gone
  // between two of them.
  if (info->parent_pid) return common::process::record_parent_alive(*info, record);
  // Reached only without a parent_pid; when one is recorded it decides alone. The pid is tested
  // for being a number first, and any other value falls through to alive.
  if (info->pid.is_number()) return common::process::record_pid_alive(*info, record);
  return true;
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return std::nullopt;
  auto info = common::types::read_info(self_id);
  // An empty id is folded into nullopt, so check_orphan has a single case for no id.
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

std::vector<std::string> build_orphan_fire_args(std::string_view uuid, std::string_view self_id,
                                                std::string_view psyche_id) {
  return {"_echo-commune", "--force", std::string(uuid), std::string(self_id), std::string(psyche_id)};
}

std::ostream& operator<<(std::ostream& out, const DispatchOutcome& outcome) {
  if (const auto* c = std::get_if<Captured>(&outcome))
    return out << "Captured { exit_code: " << c->exit_code << ", stdout_bytes: " << c->stdout_bytes
               << ", stderr_bytes: " << c->stderr_bytes << (c->timed_out ? ", timed_out" : "") << " }";
  return out << "SpawnFailed(" << std::get<SpawnFailed>(outcome).error << ")";
}

std::ostream& operator<<(std::ostream& out, Verdict verdict) {
  switch (verdict) {
    case Verdict::SelfAlive: return out << "SelfAlive";
    case Verdict::SignoffPending: return out << "SignoffPending";
    case Verdict::Orphaned: return out << "Orphaned";
    case Verdict::Recovered: return out << "Recovered";
  }
  return out;
}

// A non-zero exit and a run stopped at the limit both come back as Captured, the latter with
// timed_out set. SpawnFailed is kept for a run that gave no result at all.
DispatchOutcome dispatch_orphan_fire(const fs::path& exe, const std::vector<std::string>& args,
                                     std::chrono::seconds time_limit) {
  platform::process::RunOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit);
  auto run = platform::process::run_captured(exe, args, options);
  if (!run) return SpawnFailed{run.error()};
  return Captured{run->exit_code, run->out.size(), run->err.size(), run->timed_out};
}

// Taking has a lasting effect: the signoff rows are flagged in the spool. Ids of other messages
// are not collected, so those rows keep their state.
std::optional<std::string> take_pending_signoff(std::string_view psyche_id) {
  auto rows = common::spool::peek_all(psyche_id, common::yavery::yavery_dir());
  if (!rows) return std::nullopt;
  std::vector<std::int64_t> ids;
  std::optional<std::string> newest;
  for (const auto& row : *rows) {
    if (!control::is_init_signoff_envelope(row.body)) continue;
    ids.push_back(row.id);
    // Overwritten at each match, so the last one in the spool's order wins. With signoffs in rows
    // 4 and 7, both ids are flagged and the body of row 7 is returned.
    newest = row.body;
  }
  // Flagged first: one signoff runs one final session, even when the loop goes on afterwards.
  if (!ids.empty()) (void)common::spool::mark_delivered(psyche_id, ids, common::yavery::yavery_dir());
  // A failure to flag the rows is ignored; the envelope is returned all the same, so the signoff
  // is still acted on.
  return newest;
}

namespace {

void log_line(const OrphanContext& ctx, const std::string& line) {
  // The log function is optional, and calling an empty std::function would throw.
  if (ctx.log) ctx.log(line);
}

// The stamp of Self's project: its recorded cwd, else ours (the wrapper runs in it).
common::git::Stamp self_stamp(std::string_view self_id) {
  auto info = common::types::read_info(self_id);
  if (info && info->cwd && !info->cwd->empty()) return common::git::stamp_in(common::utf8::to_path(*info->cwd));
  return common::git::stamp();
}

// Called twice by check_orphan. The first call flags what it finds, so the second is there for a
// signoff that arrived in between.
std::optional<OrphanCheck> pending_signoff(const OrphanContext& ctx) {
  auto envelope = take_pending_signoff(ctx.psyche_id);
  if (!envelope) return std::nullopt;
  log_line(ctx, "Self is gone and left an INIT_SIGNOFF in the Psyche's spool; running its final session");
  return OrphanCheck{Verdict::SignoffPending, std::move(*envelope)};
}

}  // namespace

OrphanCheck check_orphan(const OrphanContext& ctx) {
  if (self_alive(ctx.self_id)) return {};
  if (auto signoff = pending_signoff(ctx)) return *signoff;

  auto uuid = read_self_session_uuid_from_info(ctx.self_id);
  if (uuid && !common::id_validate::is_claude_uuid_shape(*uuid)) {
    // An agent started outside the host's session records an id of its own, which the run
    // refuses at entry: it could never succeed.
    log_line(ctx, "[ECHO-FIRE] orphan-path: Self's session id is not one the host gave; skipping echo-commune");
  } else if (uuid) {
    log_line(ctx, fmt::format("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (time limit {}s)",
                              ORPHAN_FIRE_TIME_LIMIT.count()));
    auto args = build_orphan_fire_args(*uuid, ctx.self_id, ctx.psyche_id);
    // This blocks until the run ends. With the default limit of 600 seconds and the 5 second grace
    // period, one check can hold the loop for about 605 seconds. The outcome is only logged: a
    // failed run does not change the verdict.
    DispatchOutcome outcome = ctx.run_fire ? ctx.run_fire(ctx.exe, args) : dispatch_orphan_fire(ctx.exe, args);
    // Only the numbers: what the run wrote stays out of the wrapper's log.
    if (const auto* c = std::get_if<Captured>(&outcome)) {
      log_line(ctx, fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}{}", c->exit_code,
                                c->stdout_bytes, c->stderr_bytes, c->timed_out ? " (timed out)" : ""));
    } else {
      log_line(ctx, fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}", std::get<SpawnFailed>(outcome).error));
    }
  } else {
    log_line(ctx, "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
  }

  log_line(ctx, "Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF");
  // Timestamp and envelope are made before the wait, so they carry the time Self was found gone,
  // not the end of the grace period.
  const std::string timestamp = common::time::format_rfc3339_local(
      platform::clock::to_local(common::time::now_secs()));
  std::string envelope = live::signoff::compose_init_signoff_payload(timestamp, self_stamp(ctx.self_id), std::nullopt);

  if (ctx.sleep)
    ctx.sleep(GRACE_PERIOD);
  else
    std::this_thread::sleep_for(GRACE_PERIOD);

  // The whole test runs again, ready marker included, so a host process that is back without the
  // marker still counts as gone.
  const bool still_gone = !self_alive(ctx.self_id);
  if (!still_gone) {
    log_line(ctx, "Self parent recovered during grace period, continuing normally");
    // The prepared envelope is dropped here, but an echo commune that already ran is not undone.
    return {Verdict::Recovered, {}};
  }
  log_line(ctx, "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF");
  // Self's own signoff takes precedence over the one composed above. Skipping this look would
  // leave a late signoff undelivered in the spool.
  if (auto signoff = pending_signoff(ctx)) return *signoff;
  return {Verdict::Orphaned, std::move(envelope)};
}

void leave_self_signed_off(std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return;
  yav::cleanup::soft_stop_perch(common::yavery::perch_dir(self_id), self_id);
}

}  // namespace live::wrapper::orphan
