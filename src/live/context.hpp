#pragma once
// A live agent's long-term context: one Markdown file per Self id in the psyche directory, its
// git history, the status record that numbers Psyche generations, the front matter that records
// where a context was saved, and the per-project drift suppression markers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/drop_file.hpp"
#include "common/git.hpp"
#include "platform/clock.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"

namespace live::context {

namespace fs = std::filesystem;

// Start of the one-line token for an id without a stored context.
inline constexpr char NO_CONTEXT_PREFIX[] = "NO-CONTEXT:";

// ---- status record: <home>/status/<id>.json ----

// The per-agent status record; `generation` numbers the history's commits and tags.
struct PsycheStatus {
  std::uint32_t generation = 0;
  std::string session_name;
  std::string last_started;
  bool operator==(const PsycheStatus&) const = default;
};

// <status_dir>/<id>.json (the status directory is created).
fs::path psyche_status_path(std::string_view self_id);
// Strict reading: one object with the three members (others ignored, none repeated, generation a
// whole number within 32 bits), or an array of the three values in order; nullopt otherwise.
std::optional<PsycheStatus> parse_psyche_status(std::string_view text);
// The record of a valid id; nullopt when the id is invalid or the file missing, unreadable or invalid.
std::optional<PsycheStatus> read_psyche_status(std::string_view self_id);
// Replaces the record atomically with the compact object form. Error: an invalid id (its
// message) or the writer's failure.
std::expected<void, std::string> write_psyche_status(std::string_view self_id, const PsycheStatus& status);

// ---- history: the psyche directory's git repository ----

// Sent to Self on each save while git is missing (122 bytes).
inline constexpr char GIT_MISSING_WARNING[] =
    "WARNING: git is not installed. Psyche context is being saved but has no version history. Install git for "
    "full audit trail.";
// Longest any one history git run may take before it is ended and counted as failed.
inline constexpr std::chrono::milliseconds GIT_HISTORY_LIMIT{60000};

// The system's own identity on every history commit, so a machine without one still commits.
inline constexpr char HISTORY_AUTHOR_NAME[] = "yav";
inline constexpr char HISTORY_AUTHOR_EMAIL[] = "yav@localhost";

// How every history git run starts: git found on PATH (our own lookup), the system's identity
// as author and committer and signing off (all given as -c), stdin from the null device, the
// repository-selecting and identity variables removed from its environment, no optional index
// locks, a 60 s bound. nullopt when no git is on PATH.
struct GitCommand {
  fs::path program;
  std::vector<std::string> args;  // given before each run's own arguments
  platform::process::RunOptions options;
};
std::optional<GitCommand> git_command();

// Held while the history of `dir` is changed: one holder at a time, across processes.
std::expected<platform::file_lock::Lock, std::string> lock_history(const fs::path& dir);

// Under the history lock, records the id's files in `dir`'s history: the names in `removed`
// dropped from it, one commit "<id> g<gen> #<n>" when something changed, the tag
// "<id>-gen-<gen>" once per generation. An index lock left by a history git run that has ended
// is cleared first. Without git, warns Self's perch when it is ready. Invalid ids are ignored.
// Error (one line): why the id's files are not in HEAD; the files themselves are untouched.
std::expected<void, std::string> git_commit_context(const fs::path& dir, std::string_view self_id,
                                                    const std::vector<std::string>& removed = {});

// A fault of the history that `doctor` shows.
struct HistoryFault {
  std::string line;
  bool fixable = false;
  bool fixed = false;
};
// What stops the existing repository in `dir` from taking commits, or what it missed: an index
// lock (cleared when `fix` and the history git run that left it has ended), a repository git
// cannot read, context files that differ from HEAD. Empty when healthy. Error: git is missing,
// or the history is being changed right now (nothing was looked at).
std::expected<std::vector<HistoryFault>, std::string> history_faults(const fs::path& dir, bool fix);

// ---- store ----

struct ContextSaveOutcome {
  bool saved = true;
  std::optional<std::string> not_versioned;  // why the written file is not in the history
};

// <psyche_dir>/<id>.md.
fs::path context_file_path(std::string_view self_id);

// Replaces <id>.md with the front matter of stamp() of the current directory, the trimmed
// summary and one line feed (atomically), then commits it (a failed commit is in the outcome,
// the file stays written). Errors: an invalid id,
// "empty context body", "failed to write context file: <why>".
std::expected<ContextSaveOutcome, std::string> context_save_result(std::string_view self_id,
                                                                   std::string_view summary);

struct ClearPsycheOutcome {
  std::optional<std::string> not_versioned;  // why the removal is not in the history
};

// Removes <id>.md, <id>-memformat.xml and the status record, committing the removal first.
// Error: an invalid id, or the Psyche of the id still running (it would write them again).
std::expected<ClearPsycheOutcome, std::string> clear_psyche_result(std::string_view self_id);

// ---- front matter and filters (pure text) ----

// The stamp in the head block of the file at `path`; nullopt when the file does not read as
// UTF-8 or the block is missing, over 10 lines, malformed, or lacks machine or project.
std::optional<common::git::Stamp> parse_yaml_frontmatter(const fs::path& path);
// parse_yaml_frontmatter of a text.
std::optional<common::git::Stamp> parse_yaml_frontmatter_text(std::string_view text);
// The exact inverse of yaml_quote: a value between double quotes loses them and its \\ and \"
// escapes; anything else is returned as it is.
std::string yaml_unquote(std::string_view value);
// The text after the head block (a view into `text`), or `text` when it has no block.
std::string_view strip_frontmatter(std::string_view text);
// The text before the first line beginning "## Pulse Log (gen", right-trimmed, plus one line
// feed; a copy of `text` when no line begins so.
std::string strip_pulse_log(std::string_view text);

// ---- drift suppression: <home>/suppressions/<self_id>__<project>.marker ----

// <home>/suppressions, created when missing (a failure is ignored here).
fs::path suppressions_dir();
// The marker of the pair; both names must be [A-Za-z0-9_-]* (else a fatal stop).
fs::path suppression_marker_path(std::string_view self_id, std::string_view project);
// Writes the empty marker. Errors: "INVALID_ID:<name>", "failed to create suppression dir: <why>",
// "failed to write suppression marker: <why>".
std::expected<void, std::string> suppress_drift_result(std::string_view self_id, std::string_view project);
// True when anything has the pair's marker name, a link counting without being followed (as the
// writer counts it); false for a name outside the set (no path is built).
bool is_suppressed(std::string_view self_id, std::string_view project);

// ---- pending drop files: <project>/.claude/<self_id>-commune.md and <self_id>-signoff.md ----

// Largest drop file taken up.
inline constexpr std::size_t DROP_FILE_LIMIT = common::drop_file::LIMIT;

struct PendingKind {
  std::string_view kind;
  std::string_view heading;
};
// The kinds in the order they are folded.
inline constexpr PendingKind PENDING_SECTIONS[] = {{"commune", "Pending Commune"}, {"signoff", "Pending Signoff"}};

// A drop file taken by one consumer: renamed to a claim name of its own beside it, so no other
// consumer can take it too and a rewrite by the agent lands beside it as a new drop.
struct ClaimedDrop {
  fs::path original;
  fs::path claimed;
  std::string text;
  std::int64_t written_epoch = 0;  // its modification time, else now
};

// Claims the drop at `path`. nullopt: there is none, it vanished, or it is not UTF-8 (left in
// place). Error (a line for common::diagnostics::err_warning): refused by common::drop_file::takeable (a link, not a
// regular file, over DROP_FILE_LIMIT, another user's, in a `.claude` that is a link), as found and
// again as opened, and left untouched.
std::expected<std::optional<ClaimedDrop>, std::string> claim_drop_file(const fs::path& path);
// Puts a claimed drop back under its name; a newer drop written meanwhile is never replaced (the
// claim then stays beside it, and is named in a warning).
void release_drop_file(const ClaimedDrop& drop);
// Deletes a claimed drop once its text has been taken up.
void finish_drop_file(const ClaimedDrop& drop);
// Claims left behind by consumers that died are put back under their names (never over a newer
// drop), so their text is taken up again rather than lost.
void recover_stale_claims(const fs::path& drop_dir, std::string_view self_id);

// "\n## <heading> (written <%Y-%m-%dT%H:%M:%S%:z>)\n", the text, and a line feed unless it ends in one.
std::string pending_section(std::string_view heading, const platform::clock::LocalTime& written,
                            std::string_view text);

// Folds the pending drops of <cwd>/.claude into <id>.md (atomically, under the context lock,
// then committed) and into `out`, each drop deleted only once it is stored. True when at least
// one section was appended. Failures are warned about on standard error and keep the drop.
bool append_pending_sections(std::string& out, const fs::path& cwd, std::string_view self_id);

// Holds the lock that serialises changes to one id's context file (folds and amendments).
std::expected<platform::file_lock::Lock, std::string> lock_context(std::string_view self_id);

// ---- download payload ----

// Asks Self to raise project drift with the user (12 lines, 472 bytes).
extern const std::string_view DRIFT_DIRECTIVE;

// Same project, and branch, head_sha or machine differ (absent equals only absent).
bool has_drift(const common::git::Stamp& stored, const common::git::Stamp& current);
// The payload for the id in the current directory: memory format, stored stamp, current
// position, drift directive, body, pending sections. nullopt for an invalid id or when nothing
// of the agent's own (memory format, context file, folded drop) was found.
std::optional<std::string> download_payload(std::string_view self_id);
// download_payload as seen from `cwd` (stamp, counts, drops); without one, from "." and no fold.
std::optional<std::string> download_payload_in(std::string_view self_id, const std::optional<fs::path>& cwd);
// download_payload with the pulse log and everything after it cut.
std::optional<std::string> download_payload_for_injection(std::string_view self_id);

// ---- post-signoff amendment ----

struct AmendSignoffOutcome {
  bool amended = true;
  std::optional<std::string> not_versioned;  // why the amended file is not in the history
};

// `existing` right-trimmed, a blank line, "## Post-Signoff Amendment (<time>)", the front matter of
// `stamp`, the trimmed note and one line feed.
std::string amendment_text(std::string_view existing, const platform::clock::LocalTime& at,
                           const common::git::Stamp& stamp, std::string_view note);
// Appends an amendment to <id>.md (atomically), records Self's commune time and commits.
// Errors: an invalid id, "empty amendment body", "NO-CONTEXT:<id> (nothing to amend — no stored
// context)", "failed to read context file: <why>", "failed to write amended context: <why>".
std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                     std::string_view message);

}  // namespace live::context
