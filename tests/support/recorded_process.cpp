/*
 * Supplies the cases for judging whether a recorded process id still belongs to the process that
 * wrote the record, and sets up each one. A case decides which start stamp goes with the record
 * and whether the record file is made to look older than the process.
 */
#include "support/recorded_process.hpp"

#include <chrono>
#include <system_error>

#include "platform/process.hpp"

namespace test_support {

const std::vector<RecordedProcess>& recorded_processes() {
  using K = RecordedProcess::Kept;
  static const std::vector<RecordedProcess> cases = {
      {"its own start kept", K::Own, false, true},
      {"its own start kept, the file older: the start decides", K::Own, true, true},
      {"another start kept: the id has passed to a newer process", K::Other, false, false},
      {"no start kept, the file older than the process: the id has passed on", K::None, true, false},
      {"no start kept, the file written since the process began", K::None, false, true},
  };
  return cases;
}

std::optional<std::uint64_t> kept_start(const RecordedProcess& c, std::uint32_t pid) {
  // Also the result below when the start of pid cannot be read, so a caller that expects a stamp
  // must check for it.
  if (c.kept == RecordedProcess::Kept::None) return std::nullopt;
  auto own = platform::process::start_stamp(pid);
  if (!own) return std::nullopt;
  // A start one step earlier: that of a process which held the id before.
  return c.kept == RecordedProcess::Kept::Own ? *own : *own - 1;
}

bool date_record(const RecordedProcess& c, const std::filesystem::path& record) {
  if (!c.file_older) return true;
  std::error_code ec;
  // An hour back puts the file before the start of a process that has run for less than that.
  std::filesystem::last_write_time(record, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1), ec);
  return !ec;
}

}  // namespace test_support
