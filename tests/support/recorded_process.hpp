#pragma once
// Test-only: the ways a record names a running process, of which only some name it truly. The
// process at the id may be the one recorded, or one that took the id over after the record was
// written (as once its pid comes back: at once on Windows, after a restart or a wrap on Linux).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace test_support {

struct RecordedProcess {
  const char* name;
  // The start kept beside the pid: the process's own, another one (so the id is a later
  // holder's), or none, as in an older version's record.
  enum class Kept { Own, Other, None } kept;
  // The record's file is dated an hour before the process began.
  bool file_older;
  // Whether the record names the running process.
  bool names_it;
};

// Every case, each with its own name.
const std::vector<RecordedProcess>& recorded_processes();

// The start the record of `c` keeps beside `pid`.
std::optional<std::uint64_t> kept_start(const RecordedProcess& c, std::uint32_t pid);

// Dates `record` an hour back when `c` says so; false where the time cannot be set.
bool date_record(const RecordedProcess& c, const std::filesystem::path& record);

}  // namespace test_support
