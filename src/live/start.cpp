#include "live/start.hpp"

#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>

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

constexpr char kPidFilePrefix[] = ".psyche-wrapper-";
constexpr char kPidFileSuffix[] = ".pid";
constexpr char kAlreadyRunning[] =
    "error: live agent {} is already running (psyche wrapper pid {}); stop it first with `yav live stop {}`";
constexpr char kNoPerchToRevive[] = "error: no perch '{}' to revive; start it with `yav live start {}`";
constexpr char kNoExe[] = "error: cannot tell the path of the running executable";
constexpr char kSpawnFailed[] = "error: cannot start the psyche wrapper of {}: {}";
constexpr char kPidFileFailed[] = "error: cannot write the wrapper pid file of {}: {}; the wrapper was ended again";
constexpr char kStarted[] = "{} live agent {} (psyche wrapper pid {}, session {}); Self listens with: yav poll {} --live";
constexpr char kNoLiveAgent[] = "error: no live agent '{}'";
constexpr char kStopBoth[] = "error: stop: give a live agent id or --all, not both";
constexpr char kStopNeither[] = "error: stop: give a live agent id or --all";
constexpr char kStopped[] = "stopped live agent {}{}";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string psyche_id(std::string_view self_id) { return fmt::format("{}-psyche", self_id); }

// The Psyche's generation as its status record keeps it; 1 while there is no valid record.
std::uint32_t current_generation(std::string_view self_id) {
  if (auto status = live::context::read_psyche_status(self_id)) return status->generation;
  return 1;
}

// Self's perch keeps its record (and session) when it has one; it only needs to be ready again.
std::expected<void, std::string> set_up_self(const std::string& id) {
  if (common::types::read_info(id)) {
    const fs::path ready = common::yavery::ready_file(id);
    if (!present(ready)) {
      if (platform::fs::touch_marker(ready))
        return std::unexpected(fmt::format("error: cannot create {}", common::utf8::from_path(ready)));
    }
    return {};
  }
  return yav::poll::set_up_perch(id, "listen", PidValue::Text(yav::poll::kBusyPid), yav::poll::session_id_for(std::nullopt),
                                 PerchState::Live);
}

enum class Launch { Start, Revive };

int launch(const std::string& id, std::optional<std::uint64_t> period, Launch how) {
  if (auto bad = invalid_id_message(id)) return common::diagnostics::fail("error: " + *bad);
  if (period && *period == 0) return common::diagnostics::fail(kPeriodZero);
  if (how == Launch::Revive) {
    if (!common::types::read_info(id)) return common::diagnostics::fail(fmt::format(kNoPerchToRevive, id, id));
    // The full session comes back: a wrapper still running goes, and its Psyche starts afresh.
    if (auto pid = running_wrapper_pid(id)) {
      common::process::terminate_process_tree(*pid);
      remove_wrapper_pid_if(id, *pid);
    }
  } else if (auto pid = running_wrapper_pid(id)) {
    return common::diagnostics::fail(fmt::format(kAlreadyRunning, id, *pid, id));
  }
  auto exe = platform::process::current_exe();
  if (!exe) return common::diagnostics::fail(kNoExe);
  // A stale file (a dead or unrelated pid) would tell the new wrapper it has been taken over.
  {
    std::error_code ec;
    fs::remove(psyche_wrapper_pid_file(id), ec);
  }

  if (auto self = set_up_self(id); !self) return common::diagnostics::fail(self.error());
  // The wrapper leaves at once when the Psyche perch is not ready: ready before it starts.
  const std::string psyche = psyche_id(id);
  if (auto p = yav::poll::set_up_perch(psyche, "listen", PidValue::Text(yav::poll::kBusyPid),
                                       common::yavery::generate_session_id(), PerchState::Psyche);
      !p)
    return common::diagnostics::fail(p.error());
  common::agent_ids::bump_project(id, how == Launch::Start ? common::agent_ids::BumpKind::Start
                                                           : common::agent_ids::BumpKind::Revive);

  const std::uint32_t gen = current_generation(id);
  const std::uint64_t secs = period.value_or(kDefaultPeriodSecs);
  const std::string name = session_name(id, gen, platform::clock::to_local(common::time::now_secs()));
  platform::process::RunOptions options;
  // Inherited from a wrapper's own hand-off, it would send the new wrapper down the hydrated path.
  options.env_remove.push_back(common::handoff::WRAPPER_HANDOFF_ENV);
  auto pid = platform::process::spawn_detached(*exe, wrapper_args(id, secs, gen, name), options);
  if (!pid) return common::diagnostics::fail(fmt::format(kSpawnFailed, id, pid.error()));
  if (auto w = write_wrapper_pid(id, *pid); !w) {
    // A wrapper nothing can find would run on beside the next start's.
    common::process::terminate_process_tree(*pid);
    return common::diagnostics::fail(fmt::format(kPidFileFailed, id, w.error()));
  }
  (void)common::diagnostics::out_line(
      fmt::format(kStarted, how == Launch::Start ? "started" : "revived", id, *pid, name, id));
  return 0;
}

// Ends the wrapper of `id` (when one of ours runs) and takes both perches down; prints one line.
void stop_agent(const std::string& id) {
  std::string detail;
  if (auto pid = read_wrapper_pid(id)) {
    if (yav::cleanup::is_own_program(*pid) && *pid != platform::process::current_pid()) {
      common::process::terminate_process_tree(*pid);
      detail = fmt::format(" (psyche wrapper pid {} ended)", *pid);
    }
    std::error_code ec;
    fs::remove(psyche_wrapper_pid_file(id), ec);
  }
  std::error_code ec;
  for (const std::string& perch : {psyche_id(id), id})
    if (fs::is_directory(common::yavery::perch_dir(perch), ec)) yav::stop::stop_perch(perch);
  (void)common::diagnostics::out_line(fmt::format(kStopped, id, detail));
}

}  // namespace

fs::path psyche_wrapper_pid_file(std::string_view self_id) {
  return common::yavery::kdt_home() / common::utf8::to_path(fmt::format("{}{}{}", kPidFilePrefix, self_id, kPidFileSuffix));
}

std::optional<std::uint32_t> read_wrapper_pid(std::string_view self_id) {
  auto text = platform::fs::read_file(psyche_wrapper_pid_file(self_id));
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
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
  if (!pid || *pid == platform::process::current_pid() || !yav::cleanup::is_own_program(*pid)) return std::nullopt;
  return pid;
}

std::string session_name(std::string_view self_id, std::uint32_t gen, const platform::clock::LocalTime& local) {
  return fmt::format("{}-psyche-{}-{:02}-{:02}", self_id, gen, local.hour, local.minute);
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

std::vector<std::string> live_agent_ids() {
  std::set<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(common::yavery::kdt_home(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = common::utf8::from_path(it->path().filename());
    if (!name.starts_with(kPidFilePrefix) || !name.ends_with(kPidFileSuffix)) continue;
    std::string id = name.substr(sizeof kPidFilePrefix - 1, name.size() - (sizeof kPidFilePrefix - 1) - (sizeof kPidFileSuffix - 1));
    if (common::id_validate::validate_id(id)) ids.insert(std::move(id));
  }
  for (const auto& [name, info] : common::yavery::enumerate_perches()) {
    if (!common::id_validate::validate_id(name)) continue;
    if (info.state == PerchState::Live) ids.insert(name);
    if (info.state == PerchState::Psyche && name.ends_with("-psyche") && name.size() > 7) ids.insert(name.substr(0, name.size() - 7));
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
    const bool known = present(psyche_wrapper_pid_file(*id)) || fs::is_directory(common::yavery::perch_dir(*id), ec) ||
                       fs::is_directory(common::yavery::perch_dir(psyche_id(*id)), ec);
    if (!known) return common::diagnostics::fail(fmt::format(kNoLiveAgent, *id));
    stop_agent(*id);
    return 0;
  }
  for (const std::string& agent : live_agent_ids()) stop_agent(agent);
  return 0;
}

}  // namespace live::start
