/*
 * Finds the perches whose record carries a given session id, ends their processes and takes the
 * perches out of service. cleanup_session drives this: it matches the raw record text, lets
 * kill_pid judge the process, then deletes the directory or only its markers and queued messages.
 * kill_pid in turn relies on is_recorded_poll and is_own_program, so a pid is acted on only when
 * lock, record and executable name agree. File errors are swallowed, so one perch that resists
 * does not stop the rest.
 */
#include "yav/cleanup.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "common/process.hpp"
#include "common/session_perch.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace yav::cleanup {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::string settle_session_id(const std::optional<std::string>& session_id) {
  if (session_id) return *session_id;
  if (auto env = platform::env::get("YAV_SESSION_ID")) return *env;
  return common::yavery::generate_session_id();
}

std::string session_marker(std::string_view session_id) {
  // The closing quote is part of the match: `abc` gives `"session_id":"abc"`, which is not found
  // in a record of `abcd`.
  return fmt::format("\"session_id\":\"{}\"", session_id);
}

void cleanup_session(const std::optional<std::string>& session_id) {
  const std::string marker = session_marker(settle_session_id(session_id));
  common::session_perch::clear_session_cache();

  auto perches = common::yavery::perch_dirs(common::yavery::yavery_dir());
  for (const auto& perch : perches.value_or(std::vector<common::yavery::PerchDir>{})) {
    const fs::path& dir = perch.dir;
    const std::string& id = perch.id;
    auto text = common::utf8::read_file(dir / common::yavery::kInfoFileName);
    // Searching the text before parsing also catches a record that no longer parses; such a perch
    // has no known pid and is removed whole below.
    if (!text || text->find(marker) == std::string::npos) continue;

    auto info = common::types::InfoJson::from_json(*text);
    if (info && info->state == common::types::PerchState::Psyche) continue;
    // The process goes first, because kill_pid checks it against this perch's record, which the
    // removal below would delete.
    if (auto pid = info ? info->pid.number() : std::nullopt)
      kill_pid(*pid, dir / common::yavery::kInfoFileName, info->pid_start);
    if (!info || info->state == common::types::PerchState::Working) {
      std::error_code rm_ec;
      fs::remove_all(dir, rm_ec);
    } else {
      soft_stop_perch(dir, id);
    }
    common::diagnostics::err_status(kCleanedIcon, fmt::format(fmt::runtime(kCleanedMessage), id));
  }
}

void soft_stop_perch(const fs::path& perch_dir, std::string_view /*id*/) {
  for (const char* marker : {common::yavery::kReadyFileName, "poison", ".idle-ready", common::yavery::kHasMessagesName})
    remove_quietly(perch_dir / marker);
  std::error_code ec;
  fs::directory_iterator it(perch_dir / "inbox", ec);
  if (ec) return;
  // The error_code form of increment keeps a failing directory read from throwing out of the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (it->path().extension() == ".msg") remove_quietly(it->path());
  }
}

bool is_own_program(std::uint32_t pid, const fs::path& record, std::optional<std::uint64_t> start) {
  if (pid == 0 || !common::process::named_by_record(pid, record, start)) return false;
  auto table = platform::process::snapshot();
  if (!table) return false;
  // Our own row names us as the system names every process, so the two names compare alike.
  const std::uint32_t self = platform::process::current_pid();
  const platform::process::ProcessEntry* mine = nullptr;
  const platform::process::ProcessEntry* theirs = nullptr;
  for (const auto& entry : *table) {
    if (entry.pid == self) mine = &entry;
    if (entry.pid == pid) theirs = &entry;
  }
  // The empty-name test keeps two rows without a name from counting as the same program; a pid
  // missing from the snapshot also fails.
  return mine && theirs && !mine->exe_name.empty() && theirs->exe_name == mine->exe_name;
}

bool is_recorded_poll(std::uint32_t pid, const fs::path& record, std::optional<std::uint64_t> start) {
  return common::process::perch_polled(record.parent_path()) && is_own_program(pid, record, start);
}

bool kill_pid(std::uint32_t pid, const fs::path& record, std::optional<std::uint64_t> start) {
  // The start is read before the checks, and the end is checked against it: an id that a new
  // process took meanwhile is left alone. Without a start there is nothing to check against (the
  // process had gone, and wine hands its id to the next process at once), so nothing is ended.
  const auto began = platform::process::start_time(pid);
  // Our own pid needs its own test, since it would pass the name comparison in is_own_program.
  if (!began || pid == platform::process::current_pid() || !is_recorded_poll(pid, record, start)) return false;
  common::process::trace_end(pid, *began, "recorded in " + common::utf8::from_path(record));
  return platform::process::terminate_if_began(pid, *began);
}

}  // namespace yav::cleanup
