#pragma once
// Is Self still there? Once per loop iteration the wrapper asks; when Self's session ended
// without a signoff, the Psyche gets one last echo commune and then its final session, so it
// never lives on without its Self.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace live::wrapper::orphan {

namespace fs = std::filesystem;

// Time Self gets to come back after it was first found gone.
inline constexpr std::chrono::seconds GRACE_PERIOD{5};
// Longest wait for the orphan-path echo commune run (its own model run is bounded below this).
inline constexpr std::chrono::seconds ORPHAN_FIRE_TIME_LIMIT{600};

// Self is alive: its perch has its ready marker and its recorded parent_pid (the host process),
// else its numeric pid, is a running process; with neither recorded it counts as alive.
bool self_alive(std::string_view self_id);

// The non-empty session_id of Self's perch record; nullopt for a missing, unreadable or
// malformed record or an empty id.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

// "_echo-commune", "--force", then the three values unchanged: never a Self delivery, since Self
// has no inbox any more.
std::vector<std::string> build_orphan_fire_args(std::string_view uuid, std::string_view self_id,
                                                std::string_view psyche_id);

// How a waited-for run ended: its exit code and the sizes of its two outputs, never their text.
struct Captured {
  int exit_code = -1;
  std::size_t stdout_bytes = 0;
  std::size_t stderr_bytes = 0;
  bool timed_out = false;  // ended by the wrapper at its time limit
  bool operator==(const Captured&) const = default;
};
struct SpawnFailed {
  std::string error;
  bool operator==(const SpawnFailed&) const = default;
};
using DispatchOutcome = std::variant<Captured, SpawnFailed>;
std::ostream& operator<<(std::ostream& out, const DispatchOutcome& outcome);

// Runs `exe` with `args` (null standard input, both outputs drained, our environment and working
// directory), ended after `time_limit`; never fails itself.
DispatchOutcome dispatch_orphan_fire(const fs::path& exe, const std::vector<std::string>& args,
                                     std::chrono::seconds time_limit = ORPHAN_FIRE_TIME_LIMIT);

// Init_signoff envelopes waiting undelivered in the Psyche's spool are flagged delivered, and the
// newest is returned; nullopt when there is none or the spool cannot be read.
std::optional<std::string> take_pending_signoff(std::string_view psyche_id);

// What the loop does after the check.
enum class Verdict {
  SelfAlive,       // go on
  SignoffPending,  // Self signed off before it went: run final_session with `envelope`; end when it says so
  Orphaned,        // confirmed gone: run final_session with `envelope` (an init_signoff), then end the loop
  Recovered,       // Self came back during the grace period: go on; nothing was sent
};
struct OrphanCheck {
  Verdict verdict = Verdict::SelfAlive;
  std::string envelope;  // SignoffPending and Orphaned only
  bool operator==(const OrphanCheck&) const = default;
};
std::ostream& operator<<(std::ostream& out, Verdict verdict);

// What the check needs of the wrapper.
struct OrphanContext {
  std::string self_id;
  std::string psyche_id;
  fs::path exe;  // the program's own executable
  std::function<void(std::string_view)> log;
  std::function<void(std::chrono::seconds)> sleep;  // default: this thread sleeps
  std::function<DispatchOutcome(const fs::path&, const std::vector<std::string>&)> run_fire;  // default: dispatch_orphan_fire
};

// The check: SelfAlive at once (nothing logged) while Self lives. Otherwise a signoff Self left in
// the Psyche's spool wins (SignoffPending). Else the orphan-path echo commune runs and is waited
// for (when Self's session id is known), the grace period passes, and Self is tested again:
// still gone gives Orphaned with a fresh init_signoff envelope for the final session (again a
// signoff that arrived meanwhile wins); back gives Recovered. Nothing is spooled to the Psyche.
OrphanCheck check_orphan(const OrphanContext& ctx);

// After the final session of a Self that is gone: Self's perch is soft-stopped as a signoff leaves
// it (no `ready`, record kept), so nothing counts the agent online any more. Errors are ignored.
void leave_self_signed_off(std::string_view self_id);

}  // namespace live::wrapper::orphan
