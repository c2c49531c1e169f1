#pragma once
// One-shot alarms: the time-spec grammar, the per-agent pulse file, firing due alarms into the
// owner's own spool, and the core of the `new-alarm` command.
//
// The pulse file is shared by `new-alarm` and the owner's poll, which may run at the same time:
// every read-modify-write of it holds the lock file beside it (`lock_path`) and re-reads the file
// under that lock, so no writer loses another's entry. The file is only ever replaced whole, so
// a reader sees the old or the new list; load_with_mtime still takes the lock, because Windows
// cannot rename over a file that a reader holds open.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::new_alarm {

// One scheduled alarm.
struct PulseEntry {
  std::int64_t epoch = 0;  // due time, whole Unix seconds
  std::string message;
  bool operator==(const PulseEntry&) const = default;
};

// A pulse file as read, with its modification time when that could be read.
struct LoadedPulses {
  std::vector<PulseEntry> entries;
  std::optional<std::filesystem::file_time_type> mtime;
};

// What one firing pass left behind.
struct FireOutcome {
  std::vector<PulseEntry> remaining;  // not yet due, or due but not spooled (kept to retry), in order
  std::uint64_t fired = 0;            // entries spooled
};

// Whole Unix seconds now, the fraction cut off; fatal stop when the clock is before 1970.
std::int64_t now_secs();

// "+..." is relative to now (read first), anything else absolute. Error: the grammar's texts, or
// an out-of-range text when the due time does not fit 64 bits. A past time is accepted.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec);

// Seconds for `rest`, the relative spec without its "+": "Nm", "Nh" or "NhMm", N and M signed
// decimal. Error: "invalid hours in '…'", "invalid minutes in '…'", "unrecognized time spec …", or
// an out-of-range text.
std::expected<std::int64_t, std::string> parse_relative(std::string_view rest);

// An RFC 3339 date-time with offset, else "%Y-%m-%dT%H:%M:%S" local time naming exactly one instant.
// Error: "ambiguous local datetime '…'" (skipped or repeated local time) or "unrecognized time spec …".
std::expected<std::int64_t, std::string> parse_absolute(std::string_view spec);

// The alarm body: the joined words when not blank, else the message file (never stdin then),
// else `stdin_input` read to its end; trailing CR/LF dropped from file and stdin text. Error: a
// "NEW-ALARM-INVALID: …" text. `message_file` is UTF-8 as the caller wrote it.
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& positional,
                                                     const std::optional<std::string>& message_file,
                                                     std::istream& stdin_input);

// True when `body` looks like an argument the Git Bash shell rewrote into a Windows path.
bool is_msys_mangled(std::string_view body);

// <pulse_dir>/<self_id>.json; the pulses directory is created, the file is not.
std::filesystem::path pulse_path(std::string_view self_id);

// The lock file that guards `pulse_file`: its name with ".lock" added, beside it.
std::filesystem::path lock_path(const std::filesystem::path& pulse_file);

// The entries of a pulse file in file order, skipping malformed elements; a missing, unreadable,
// non-UTF-8 or non-array file gives no entries. Reads under the lock (briefly waiting for a
// writer) when the file exists; never creates the file and never reports anything.
LoadedPulses load_with_mtime(const std::filesystem::path& path);

// Replaces the file atomically with the compact JSON array of `entries` ("[]" when empty).
// Failures are silent; callers that must know use `store`. Takes no lock.
void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

// write_back that reports. Error: the failed step's message.
std::expected<void, std::string> store(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

// Under the file's lock, re-reads it and appends `entry`. Error: lock or write failure; the file
// is then as it was.
std::expected<void, std::string> add_entry(const std::filesystem::path& path, const PulseEntry& entry);

// The smallest epoch strictly after now, if any.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

// Spools the "TIMED PULSE (target=…; fired=…): …" message from `self_id` to itself. Spool errors and
// faults are reported on stderr (unless `report` is false) and contained. True when spooled.
bool fire_pulse(const PulseEntry& entry, std::string_view self_id, bool report = true);

// Fires, in list order, every entry due by now (read once).
FireOutcome fire_expired_inline(const std::vector<PulseEntry>& entries, std::string_view self_id,
                                bool report = true);

// The poll's pass over its cache of `path`: with nothing due in the cache, touches no file; else,
// under the lock, fires what is due in the file itself and removes only what fired, and the cache
// becomes the file's new content.
void drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& path, bool report = true);

// Pacing of due alarms whose spool write failed: the next try after 1 s, the pause doubling up
// to 60 s, back to none once a pass stores everything due; reported once per failure streak.
class FireRetry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{60};
  // True when a pass may try to fire now.
  bool may_try(Clock::time_point now) const { return !next_try_ || now >= *next_try_; }
  // True when a failure of the coming pass is to be reported: the first of its streak.
  bool report() const { return !next_try_; }
  // After a pass at `now`: `failed` when a due alarm stayed unspooled.
  void after_pass(bool failed, Clock::time_point now);

 private:
  std::optional<Clock::time_point> next_try_;
  std::chrono::seconds pause_{kFirstPause};
};

// The `new-alarm` command: checks the id, resolves and checks the body (standard input is read
// only when it is not a terminal), parses the time and adds the alarm to the agent's pulse file.
// Errors go to stderr as one line. Returns the exit status: 0 when scheduled, 1 otherwise.
int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<std::filesystem::path>& message_file, const std::vector<std::string>& message);

}  // namespace yav::new_alarm
