#include "live/start.hpp"

#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/agent_ids.hpp"
#include "common/atomic_file.hpp"
#include "common/diagnostics.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"
#include "live/self_id.hpp"
#include "live/wrapper/host.hpp"
#include "live/wrapper/log.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"
#include "yav/poll.hpp"
#include "yav/stop.hpp"

namespace live::start {

namespace fs = std::filesystem;
using common::types::PerchState;
using common::types::PidValue;

namespace {

constexpr char kAlreadyRunning[] =
    "error: live agent {} is already running (psyche wrapper pid {}); stop it first with `yav live stop {}`";
constexpr char kNoPerchToRevive[] = "error: no perch '{}' to revive; start it with `yav live start {}`";
constexpr char kNoHost[] =
    "error: {} not found on PATH; a live agent's Psyche runs in it, so no live agent was started";
constexpr char kNoExe[] = "error: cannot tell the path of the running executable";
constexpr char kSpawnFailed[] = "error: cannot start the psyche wrapper of {}: {}";
constexpr char kPidFileFailed[] = "error: cannot write the wrapper pid file of {}: {}; the wrapper was ended again";
constexpr char kStartedMeanwhile[] =
    "error: live agent {} was started by another command meanwhile (psyche wrapper pid {})";
constexpr char kLockFailed[] = "error: cannot lock the start of {}: {}";
constexpr char kEndedEarly[] = "error: the psyche wrapper of {} ended before its first poll (see {})";
constexpr char kNotUpInTime[] =
    "error: the psyche wrapper of {} did not reach its first poll within {} minutes and was ended (see {})";
constexpr char kStarted[] = "{} live agent {} (psyche wrapper pid {}, session {}); Self listens with: yav poll {} --live";
constexpr char kNoLiveAgent[] = "error: no live agent '{}'";
constexpr char kStopBoth[] = "error: stop: give a live agent id or --all, not both";
constexpr char kStopNeither[] = "error: stop: give a live agent id or --all";
constexpr char kStopped[] = "stopped live agent {}{}";

// Self's perch becomes a live agent's perch of the calling session; a record it has already (from
// `setup`, or from a session that has ended) keeps only what does not name its old session.
std::expected<void, std::string> set_up_self(const std::string& id, std::string session) {
  if (auto info = common::types::read_info(id))
    return yav::poll::adopt_perch(id, std::move(*info), std::move(session), PerchState::Live);
  return yav::poll::set_up_perch(id, "listen", PidValue::Text(yav::poll::kBusyPid), std::move(session), PerchState::Live);
}

enum class Launch { Start, Revive };

// Waits until the wrapper that the pid file names (ours, or a successor it handed over to) has
// come up. Its pid, or the line saying why not; a wrapper still running at the limit is ended.
std::expected<std::uint32_t, std::string> await_came_up(const std::string& id) {
  const std::string log = common::utf8::from_path(live::wrapper::log::log_path(id));
  const auto until = common::time::now_monotonic() + kComeUpLimit;
  // The wrapper the pid file names, with its start as first seen: its id may pass to another
  // process at once once it has gone (as on Windows).
  std::optional<std::pair<std::uint32_t, std::uint64_t>> seen;
  for (;;) {
    const auto pid = read_wrapper_pid(id);
    if (!pid) return std::unexpected(fmt::format(kEndedEarly, id, log));
    if (!seen || seen->first != *pid) {
      // The file is written once its wrapper runs: a process that took the id later is none of ours.
      auto start = platform::process::start_stamp(*pid);
      if (!start || !common::process::named_by_record(*pid, psyche_wrapper_pid_file(id)))
        return std::unexpected(fmt::format(kEndedEarly, id, log));
      seen.emplace(*pid, *start);
    } else if (!common::process::runs_as(*pid, seen->second)) {
      return std::unexpected(fmt::format(kEndedEarly, id, log));
    }
    // The process at the id is the wrapper: the .up naming it is its own.
    if (read_came_up(id) == pid) return *pid;
    if (common::time::now_monotonic() >= until) {
      common::process::terminate_process_tree(*pid, "wrapper of " + id + " not up in time");
      return std::unexpected(fmt::format(kNotUpInTime, id, kComeUpLimit.count(), log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int launch_locked(const std::string& id, std::optional<std::uint64_t> period, Launch how, bool waited,
                  std::string session) {
  // Another start or revive held the lock: when it got a wrapper up, that one is the agent's.
  if (waited) {
    if (auto pid = running_wrapper_pid(id)) return common::diagnostics::fail(fmt::format(kStartedMeanwhile, id, *pid));
  }
  if (how == Launch::Revive) {
    if (!common::types::read_info(id)) return common::diagnostics::fail(fmt::format(kNoPerchToRevive, id, id));
    // The full session comes back: a wrapper still running goes, and its Psyche starts afresh.
    if (auto pid = running_wrapper_pid(id)) {
      common::process::terminate_process_tree(*pid, "revive of " + id);
      remove_wrapper_pid_if(id, *pid);
    }
  } else if (auto pid = running_wrapper_pid(id)) {
    return common::diagnostics::fail(fmt::format(kAlreadyRunning, id, *pid, id));
  }
  auto exe = platform::process::current_exe();
  if (!exe) return common::diagnostics::fail(kNoExe);
  // A stale file (a dead or unrelated pid) would tell the new wrapper it has been taken over;
  // a stale came-up file would confirm a wrapper that never came up.
  for (const fs::path& stale : {psyche_wrapper_pid_file(id), came_up_file(id)}) {
    std::error_code ec;
    fs::remove(stale, ec);
  }

  if (auto self = set_up_self(id, std::move(session)); !self) return common::diagnostics::fail(self.error());
  // The wrapper leaves at once when the Psyche perch is not ready: ready before it starts.
  const std::string psyche = common::id_validate::psyche_id(id);
  if (auto p = yav::poll::set_up_perch(psyche, "listen", PidValue::Text(yav::poll::kBusyPid),
                                       common::yavery::generate_session_id(), PerchState::Psyche);
      !p)
    return common::diagnostics::fail(p.error());
  common::agent_ids::bump_project(id, how == Launch::Start ? common::agent_ids::BumpKind::Start
                                                           : common::agent_ids::BumpKind::Revive);

  const std::uint32_t gen = next_generation(id);
  const std::uint64_t secs = period.value_or(kDefaultPeriodSecs);
  const std::string name = session_name(id, gen, platform::clock::to_local(common::time::now_secs()));
  platform::process::RunOptions options;
  // Inherited from a wrapper's own hand-off, it would send the new wrapper down the hydrated path.
  options.env_remove.push_back(common::handoff::WRAPPER_HANDOFF_ENV);
  auto pid = platform::process::spawn_detached(*exe, wrapper_args(id, secs, gen, name), options);
  if (!pid) return common::diagnostics::fail(fmt::format(kSpawnFailed, id, pid.error()));
  if (auto w = write_wrapper_pid(id, *pid); !w) {
    // A wrapper nothing can find would run on beside the next start's.
    common::process::terminate_process_tree(*pid, "pid file of " + id + " not written");
    return common::diagnostics::fail(fmt::format(kPidFileFailed, id, w.error()));
  }
  // A failed start keeps the pid file: it names a dead wrapper, which the Spine revives later.
  auto up = await_came_up(id);
  if (!up) return common::diagnostics::fail(up.error());
  (void)common::diagnostics::out_line(
      fmt::format(kStarted, how == Launch::Start ? "started" : "revived", id, *up, name, id));
  return 0;
}

int launch(const std::string& id, std::optional<std::uint64_t> period, Launch how) {
  if (auto bad = invalid_live_id_message(id)) return common::diagnostics::fail("error: " + *bad);
  if (period && *period == 0) return common::diagnostics::fail(kPeriodZero);
  // Before anything is set up, ended or made (the start lock included): a revive must not end
  // the wrapper it cannot replace, and a refusal leaves the home as it was.
  if (auto missing = missing_host_message()) return common::diagnostics::fail(*missing);
  auto session = yav::poll::session_id_for(std::nullopt);
  if (!session) return common::diagnostics::fail(session.error());
  if (how == Launch::Revive && !common::types::read_info(id))
    return common::diagnostics::fail(fmt::format(kNoPerchToRevive, id, id));
  if (how == Launch::Start) {
    if (auto pid = running_wrapper_pid(id)) return common::diagnostics::fail(fmt::format(kAlreadyRunning, id, *pid, id));
  }
  // One start of an agent at a time, from check to confirmed wrapper.
  const fs::path lock_path = start_lock_file(id);
  if (auto ec = platform::fs::create_private_dirs(lock_path.parent_path()))
    return common::diagnostics::fail(fmt::format(kLockFailed, id, ec.message()));
  auto lock = platform::file_lock::try_acquire_exclusive(lock_path);
  if (!lock) return common::diagnostics::fail(fmt::format(kLockFailed, id, lock.error()));
  const bool waited = !*lock;
  if (waited) {
    auto held = platform::file_lock::acquire_exclusive(lock_path);
    if (!held) return common::diagnostics::fail(fmt::format(kLockFailed, id, held.error()));
    lock->emplace(std::move(*held));
  }
  return launch_locked(id, period, how, waited, std::move(*session));
}

// Ends the wrapper of `id` (when one of ours runs) and takes both perches down; prints one line.
void stop_agent(const std::string& id) {
  std::string detail;
  if (auto pid = read_wrapper_pid(id)) {
    if (yav::cleanup::is_own_program(*pid, psyche_wrapper_pid_file(id)) && *pid != platform::process::current_pid()) {
      common::process::terminate_process_tree(*pid, "live stop of " + id);
      detail = fmt::format(" (psyche wrapper pid {} ended)", *pid);
    }
    std::error_code ec;
    fs::remove(psyche_wrapper_pid_file(id), ec);
  }
  std::error_code ec;
  for (const std::string& perch : {common::id_validate::psyche_id(id), id})
    if (fs::is_directory(common::yavery::perch_dir(perch), ec)) yav::stop::stop_perch(perch);
  (void)common::diagnostics::out_line(fmt::format(kStopped, id, detail));
}

}  // namespace

fs::path psyche_wrapper_pid_file(std::string_view self_id) {
  return common::yavery::wrapper_pid_path(self_id);
}

namespace {

// A file holding one decimal pid and nothing else.
std::optional<std::uint32_t> read_pid_file(const fs::path& path) {
  auto text = platform::fs::read_file(path);
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> read_wrapper_pid(std::string_view self_id) {
  return read_pid_file(psyche_wrapper_pid_file(self_id));
}

fs::path start_lock_file(std::string_view self_id) {
  return common::yavery::wrapper_lock_path(self_id);
}

fs::path came_up_file(std::string_view self_id) {
  return common::yavery::wrapper_up_path(self_id);
}

std::expected<void, std::string> write_came_up(std::string_view self_id, std::uint32_t pid) {
  return common::atomic_file::write(came_up_file(self_id), std::to_string(pid));
}

std::optional<std::uint32_t> read_came_up(std::string_view self_id) { return read_pid_file(came_up_file(self_id)); }

void remove_came_up_if(std::string_view self_id, std::uint32_t pid) {
  if (read_came_up(self_id) != pid) return;
  std::error_code ec;
  fs::remove(came_up_file(self_id), ec);
}

std::expected<void, std::string> write_wrapper_pid(std::string_view self_id, std::uint32_t pid) {
  return common::atomic_file::write(psyche_wrapper_pid_file(self_id), std::to_string(pid));
}

void remove_wrapper_pid_if(std::string_view self_id, std::uint32_t pid) {
  if (read_wrapper_pid(self_id) != pid) return;
  std::error_code ec;
  fs::remove(psyche_wrapper_pid_file(self_id), ec);
}

std::optional<std::uint32_t> running_wrapper_pid(std::string_view self_id) {
  auto pid = read_wrapper_pid(self_id);
  // A recorded pid may since belong to an unrelated process.
  if (!pid || *pid == platform::process::current_pid() ||
      !yav::cleanup::is_own_program(*pid, psyche_wrapper_pid_file(self_id)))
    return std::nullopt;
  return pid;
}

std::uint32_t next_generation(std::string_view self_id) {
  auto status = live::context::read_psyche_status(self_id);
  if (!status) return 1;
  return status->generation == UINT32_MAX ? status->generation : status->generation + 1;
}

std::string session_name(std::string_view self_id, std::uint32_t gen, const platform::clock::LocalTime& local) {
  return fmt::format("{}-{}-{:02}-{:02}", common::id_validate::psyche_id(self_id), gen, local.hour, local.minute);
}

std::vector<std::string> wrapper_args(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                      std::string_view session_name) {
  return {kWrapperCommand, std::string(self_id), std::to_string(period), std::to_string(gen), std::string(session_name)};
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir, std::string_view name) {
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec || size == 0) return;
  fs::create_directories(dest_dir, ec);
  fs::copy_file(source, dest_dir / common::utf8::to_path(name), fs::copy_options::overwrite_existing, ec);
  if (ec) return;
  std::ofstream truncate(source, std::ios::binary | std::ios::trunc);
}

std::optional<std::string> missing_host_message() {
  using live::wrapper::host::DEFAULT_CLI_BINARY;
  if (live::wrapper::host::find(DEFAULT_CLI_BINARY)) return std::nullopt;
  return fmt::format(kNoHost, DEFAULT_CLI_BINARY);
}

std::vector<std::string> live_agent_ids() {
  std::set<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(common::yavery::kdt_home(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = common::utf8::from_path(it->path().filename());
    auto id = common::yavery::wrapper_pid_file_self(name);
    if (id && common::id_validate::validate_id(*id)) ids.insert(std::string(*id));
  }
  for (const auto& [name, info] : common::types::enumerate_perches()) {
    if (!common::id_validate::validate_id(name)) continue;
    if (info.state == PerchState::Live) ids.insert(name);
    if (info.state != PerchState::Psyche) continue;
    if (auto self = common::id_validate::self_of_psyche(name)) ids.insert(std::string(*self));
  }
  return {ids.begin(), ids.end()};
}

int run_start(const std::string& id, std::optional<std::uint64_t> period) { return launch(id, period, Launch::Start); }

int run_revive(const std::string& id, std::optional<std::uint64_t> period) { return launch(id, period, Launch::Revive); }

int run_stop(const std::optional<std::string>& id, bool all) {
  if (id && all) return common::diagnostics::fail(kStopBoth);
  if (!id && !all) return common::diagnostics::fail(kStopNeither);
  if (id) {
    if (auto bad = invalid_id_message(*id)) return common::diagnostics::fail("error: " + *bad);
    std::error_code ec;
    const bool known = platform::fs::present(psyche_wrapper_pid_file(*id)) ||
                       fs::is_directory(common::yavery::perch_dir(*id), ec) ||
                       fs::is_directory(common::yavery::perch_dir(common::id_validate::psyche_id(*id)), ec);
    if (!known) return common::diagnostics::fail(fmt::format(kNoLiveAgent, *id));
    stop_agent(*id);
    return 0;
  }
  for (const std::string& agent : live_agent_ids()) stop_agent(agent);
  return 0;
}

}  // namespace live::start
