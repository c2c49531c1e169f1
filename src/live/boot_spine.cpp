#include "live/boot_spine.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/listener.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/self_id.hpp"
#include "live/start.hpp"
#include "live/wrapper/log.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"
#include "yav/poll.hpp"

namespace live::boot_spine {

namespace {

namespace fs = std::filesystem;
using common::types::PerchState;
using common::types::PidValue;

constexpr std::string_view kPrefix = "PSYCHE_DEAD: ";
constexpr char kLogName[] = "supervisor.log";
constexpr char kAlreadyRunning[] = "error: spine {} is already running (pid {}); stop it first with `yav stop {}`";
constexpr char kOtherRole[] = "error: perch {} belongs to another agent ({}); choose another spine id";
constexpr char kNoExe[] = "error: cannot tell the path of the running executable";
constexpr char kSpawnFailed[] = "error: cannot start the spine supervisor {}: {}";
constexpr char kBooted[] = "started spine supervisor {} (pid {}) with touch {}; stop it with `yav stop {}`";
// A Touch that dies while its perch is still ready is restarted, but not more often than this.
constexpr auto kTouchRestartSpacing = std::chrono::seconds(60);
// How long a loop tries for its perch's poll lock (a look at the lock takes it for a moment), and
// how often.
constexpr auto kClaimWait = std::chrono::milliseconds(2000);
constexpr auto kClaimRetry = std::chrono::milliseconds(50);

int revive_agent(const std::string& self_id) { return live::start::run_revive(self_id, std::nullopt); }

// Starts the Touch loop for this Spine; its pid, or nullopt (logged) when it cannot start.
// A Touch started: its id and its start, which tells it from a later holder of the id.
struct Touch {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start;
};

std::optional<Touch> start_touch(const std::string& spine_id, const std::string& touch_id) {
  if (auto perch = set_up_supervisor_perch(touch_id, PerchState::Touch); !perch) {
    log_line(spine_id, perch.error());
    return std::nullopt;
  }
  auto exe = platform::process::current_exe();
  if (!exe) {
    log_line(spine_id, kNoExe);
    return std::nullopt;
  }
  platform::process::RunOptions options;
  options.env_remove.push_back(common::handoff::WRAPPER_HANDOFF_ENV);
  auto pid = platform::process::spawn_detached(*exe, {kTouchCommand, spine_id, touch_id}, options);
  if (!pid) {
    log_line(spine_id, fmt::format("cannot start touch {}: {}", touch_id, pid.error()));
    return std::nullopt;
  }
  log_line(spine_id, fmt::format("touch {} started (pid {})", touch_id, *pid));
  return Touch{*pid, platform::process::start_stamp(*pid)};
}

}  // namespace

std::string psyche_dead_line(std::string_view psyche_id) { return std::string(kPrefix) + std::string(psyche_id); }

std::optional<std::string_view> extract_psyche_dead_id(std::string_view message) {
  std::size_t at = message.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kPrefix.size());
  rest = rest.substr(0, rest.find_first_of("<\n"));
  rest = common::utf8::trim(rest);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (!common::id_validate::is_id_char(c)) return std::nullopt;
  return rest;
}

std::string touch_id_for(std::string_view spine_id) { return fmt::format("{}-touch", spine_id); }

void log_line(std::string_view perch, std::string_view line) {
  const fs::path log = common::yavery::perch_dir(perch) / kLogName;
  // Messages from anyone can each add a line: past the limit the log starts again, the last
  // full one kept beside it, so the two never hold more than twice the limit.
  std::error_code ec;
  if (auto size = fs::file_size(log, ec); !ec && size >= SUPERVISOR_LOG_LIMIT) {
    fs::path old = log;
    old += ".1";
    (void)platform::fs::replace_file(log, old);
  }
  live::wrapper::log::append_line(log, line);
}

bool perch_ready(std::string_view perch) {
  std::error_code ec;
  return fs::exists(common::yavery::ready_file(perch), ec);
}

std::optional<platform::file_lock::Lock> claim_perch(std::string_view perch, PerchState state) {
  if (!perch_ready(perch)) return std::nullopt;
  auto info = common::types::read_info(perch);
  if (!info || info->state != state) return std::nullopt;
  // A second loop on one perch would act on every notice twice.
  const fs::path lock_path = common::yavery::perch_dir(perch) / common::yavery::kPollLockName;
  const auto give_up = common::time::now_monotonic() + kClaimWait;
  for (;;) {
    auto lock = platform::file_lock::try_acquire_exclusive(lock_path);
    if (!lock) return std::nullopt;
    if (*lock) {
      // Read again under the lock: a loop that held it may have written the record meanwhile.
      info = common::types::read_info(perch);
      if (!info || info->state != state || !perch_ready(perch)) return std::nullopt;
      info->set_own_pid();
      if (!common::types::write_info(perch, *info)) return std::nullopt;
      return std::move(**lock);
    }
    if (common::time::now_monotonic() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(kClaimRetry);
  }
}

void release_perch(std::string_view perch) {
  common::listener::mark_perch_busy(common::yavery::info_file(perch), platform::process::current_pid());
}

std::optional<std::uint32_t> running_supervisor(std::string_view perch) {
  auto info = common::types::read_info(perch);
  if (!info) return std::nullopt;
  auto pid = info->pid.number();
  if (!pid || *pid == platform::process::current_pid() ||
      !yav::cleanup::is_recorded_poll(*pid, common::yavery::info_file(perch), info->pid_start))
    return std::nullopt;
  return pid;
}

std::expected<void, std::string> set_up_supervisor_perch(std::string_view id, PerchState state) {
  if (auto info = common::types::read_info(id); info && info->state != state)
    return std::unexpected(fmt::format(kOtherRole, id, common::types::perch_state_word(info->state)));
  return yav::poll::set_up_perch(id, "listen", PidValue::Text(yav::poll::kBusyPid), common::yavery::generate_session_id(),
                                 state);
}

std::string DeadPsycheHandler::handle(std::string_view from, std::string_view body, Clock::time_point now) {
  auto psyche = extract_psyche_dead_id(body);
  if (!psyche) return fmt::format("ignored a message of {} bytes from {} (no dead-Psyche line)", body.size(), from);
  // Anyone can send to this perch; only Touch's word counts, and even that is checked below.
  if (from != touch_id_) return fmt::format("ignored PSYCHE_DEAD for {} from {} (not touch {})", *psyche, from, touch_id_);
  const auto self = common::id_validate::self_of_psyche(*psyche);
  if (!self) return fmt::format("ignored PSYCHE_DEAD for {} (not a psyche perch)", *psyche);
  const std::string self_id(*self);
  if (!live::start::read_wrapper_pid(self_id))
    return fmt::format("ignored PSYCHE_DEAD for {}: no wrapper pid file (stopped or signed off)", *psyche);
  if (auto pid = live::start::running_wrapper_pid(self_id))
    return fmt::format("ignored PSYCHE_DEAD for {}: wrapper pid {} is running", *psyche, *pid);
  if (!perch_ready(self_id)) return fmt::format("ignored PSYCHE_DEAD for {}: Self perch {} is not ready", *psyche, self_id);
  for (auto& [id, at] : last_revive_) {
    if (id != self_id) continue;
    if (now - at < kReviveSpacing)
      return fmt::format("not reviving {}: revived less than {} minutes ago", self_id, kReviveSpacing.count());
    at = now;
    return fmt::format("revive of {} ended with {}", self_id, revive_(self_id));
  }
  // Counted before the attempt, so a revive that fails is not retried at once either.
  last_revive_.emplace_back(self_id, now);
  return fmt::format("revive of {} ended with {}", self_id, revive_(self_id));
}

int run_boot(const std::string& id) {
  if (auto bad = invalid_id_message(id)) return common::diagnostics::fail("error: " + *bad);
  const std::string touch = touch_id_for(id);
  if (auto bad = invalid_id_message(touch)) return common::diagnostics::fail("error: " + *bad);
  if (auto pid = running_supervisor(id)) return common::diagnostics::fail(fmt::format(kAlreadyRunning, id, *pid, id));
  // Both perches are checked before either is written.
  for (auto [perch, state] : {std::pair{std::string_view(id), PerchState::Spine}, std::pair{std::string_view(touch), PerchState::Touch}})
    if (auto info = common::types::read_info(perch); info && info->state != state)
      return common::diagnostics::fail(fmt::format(kOtherRole, perch, common::types::perch_state_word(info->state)));
  auto exe = platform::process::current_exe();
  if (!exe) return common::diagnostics::fail(kNoExe);
  // The loop leaves at once when its perch is not ready: ready before it starts.
  if (auto perch = set_up_supervisor_perch(id, PerchState::Spine); !perch)
    return common::diagnostics::fail(perch.error());
  platform::process::RunOptions options;
  options.env_remove.push_back(common::handoff::WRAPPER_HANDOFF_ENV);
  auto pid = platform::process::spawn_detached(*exe, {kSpineCommand, id, touch}, options);
  if (!pid) return common::diagnostics::fail(fmt::format(kSpawnFailed, id, pid.error()));
  (void)common::diagnostics::out_line(fmt::format(kBooted, id, *pid, touch, id));
  return 0;
}

int run_spine(const std::string& spine_id, const std::string& touch_id) {
  for (const std::string* id : {&spine_id, &touch_id})
    if (auto bad = invalid_id_message(*id)) return common::diagnostics::fail("error: " + *bad);
  if (spine_id == touch_id)
    return common::diagnostics::fail("error: _spine-wrapper: SPINE_ID and TOUCH_ID must differ");
  const auto claimed = claim_perch(spine_id, PerchState::Spine);
  if (!claimed) return 0;
  log_line(spine_id, fmt::format("spine started (pid {}), touch {}", platform::process::current_pid(), touch_id));

  DeadPsycheHandler handler(touch_id, revive_agent);
  const fs::path yavery = common::yavery::yavery_dir();
  std::optional<Touch> touch = start_touch(spine_id, touch_id);
  auto touch_started = common::time::now_monotonic();
  while (perch_ready(spine_id)) {
    auto waiting = common::spool::peek_all(spine_id, yavery);
    if (waiting && !waiting->empty()) {
      std::vector<std::int64_t> ids;
      for (const auto& m : *waiting) ids.push_back(m.id);
      // Flagged before acting: a notice lost to a crash here is sent again at Touch's next scan,
      // while one acted on twice would revive twice.
      if (auto marked = common::spool::mark_delivered(spine_id, ids, yavery); !marked) {
        log_line(spine_id, fmt::format("cannot take messages from the spool: {}", marked.error()));
      } else {
        for (const auto& m : *waiting) log_line(spine_id, handler.handle(m.from_id, m.body, common::time::now_monotonic()));
      }
    }
    const auto now = common::time::now_monotonic();
    if (perch_ready(touch_id) && (!touch || !touch->start || !common::process::runs_as(touch->pid, *touch->start)) &&
        now - touch_started >= kTouchRestartSpacing) {
      log_line(spine_id, fmt::format("touch {} is gone; starting it again", touch_id));
      touch = start_touch(spine_id, touch_id);
      touch_started = now;
    }
    std::this_thread::sleep_for(kPass);
  }
  log_line(spine_id, "spine perch stopped; spine ends");
  release_perch(spine_id);
  return 0;
}

}  // namespace live::boot_spine
