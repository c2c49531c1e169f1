#include "yav/stop.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"

namespace yav::stop {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kGrace{2000};

// True once the process that `record` names at `pid` is gone (its id may pass to another at once,
// as on Windows), polling for at most `limit`.
bool gone_within(std::uint32_t pid, const fs::path& record, std::optional<std::uint64_t> start,
                 std::chrono::milliseconds limit) {
  const auto until = common::time::now_monotonic() + limit;
  if (!start) start = platform::process::start_stamp(pid);
  while (common::process::named_by_record(pid, record, start)) {
    if (common::time::now_monotonic() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

void stop_perch(std::string_view id) {
  const fs::path dir = common::yavery::perch_dir(id);
  const fs::path record = dir / common::yavery::kInfoFileName;
  const auto info = common::types::read_info_file(record);
  const auto pid = info ? info->pid.number() : std::nullopt;
  const auto start = info ? info->pid_start : std::nullopt;
  const bool ours = pid && cleanup::is_recorded_poll(*pid, record, start);
  cleanup::soft_stop_perch(dir, id);
  // A stream poll ends by itself once its ready marker is gone, releasing its row and record;
  // only one that does not is ended.
  if (ours && !gone_within(*pid, record, start, kGrace) && cleanup::kill_pid(*pid, record, start))
    gone_within(*pid, record, start, kGrace);
  // A killed listener cannot remove its own row; a row of a living process stays while the perch's
  // poll runs (a newer poll).
  const fs::path yavery = common::yavery::yavery_dir();
  if (auto row_pid = common::registry::lookup_pid(id, yavery);
      row_pid && !(common::process::perch_polled(dir) &&
                   common::process::named_by_record(*row_pid, common::registry::last_written_file(yavery))))
    (void)common::registry::unregister_agent_if_pid(id, *row_pid, yavery);
  common::diagnostics::err_status(kStoppedIcon, fmt::format(fmt::runtime(kStoppedMessage), id));
}

int run(const std::optional<std::string>& id, bool all) {
  if (id && all) return common::diagnostics::fail("error: stop: give a perch id or --all, not both");
  if (!id && !all) return common::diagnostics::fail("error: stop: give a perch id or --all");
  if (id) {
    if (auto valid = common::id_validate::validate_id(*id); !valid)
      return common::diagnostics::fail("error: " + valid.error().message());
    std::error_code ec;
    if (!fs::is_directory(common::yavery::perch_dir(*id), ec))
      return common::diagnostics::fail(fmt::format("error: no perch '{}'", *id));
    stop_perch(*id);
    return 0;
  }
  auto perches = common::yavery::perch_dirs(common::yavery::yavery_dir());
  for (const auto& perch : perches.value_or(std::vector<common::yavery::PerchDir>{})) {
    std::error_code ec;
    if (!fs::exists(common::yavery::ready_file(perch.id), ec)) continue;
    stop_perch(perch.id);
  }
  return 0;
}

}  // namespace yav::stop
