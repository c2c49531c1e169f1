#pragma once
// The echo commune run (`_echo-commune`): the meaningful lines Self's session transcript gained
// since the last run go into an excerpt file, a headless run of the agent host on the small model
// condenses them into brief texts, and each brief reaches the Psyche (and Self, when asked) as an
// echo_commune envelope.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/git.hpp"
#include "platform/process.hpp"

namespace live::wrapper::echo_commune {

namespace fs = std::filesystem;

// Largest excerpt handed to the model: the newest kept lines that fit. 128 KiB is some 30 000
// tokens, room for hours of conversation without tool output while leaving most of the small
// model's context for its reading and answer.
inline constexpr std::size_t EXCERPT_CAP_BYTES = 128 * 1024;
// Longest the headless run may take before it is ended.
inline constexpr std::chrono::seconds BRIEF_TIME_LIMIT{300};
// The note of every brief (an em dash in the middle).
inline constexpr char BRIEF_NOTE[] = "Echo commune brief \xE2\x80\x94 auto-fired";
inline constexpr char ALLOWED_TOOLS[] = "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)";
// Where the run keeps its cursor, in the Psyche's perch directory.
inline constexpr char CURSOR_FILE[] = ".echo-commune-cursor";

// Longest reason a log line quotes from a child's standard error.
inline constexpr std::size_t REASON_CAP_BYTES = 240;

// The first line of `err` (a child's standard error) that is not blank: control characters become
// blanks, ill-formed bytes U+FFFD, and the line is cut at `cap` bytes on a character boundary.
// Empty when there is none.
std::string first_nonblank_line(std::string_view err, std::size_t cap = REASON_CAP_BYTES);

// True when a transcript line belongs in the excerpt: a JSON object with an RFC 3339 `timestamp`
// strictly after `cursor`, and either a "user" line whose content is text, an object or an array
// without a tool_result, or an "assistant" line with a text or thinking item.
bool keep_line(std::string_view line, std::int64_t cursor);

// What an excerpt took.
struct ExcerptCounts {
  std::uint64_t bytes_written = 0;
  std::uint64_t lines_written = 0;
  std::uint64_t unreadable_lines = 0;  // not valid UTF-8, skipped
  std::optional<std::int64_t> newest_epoch;  // latest timestamp of a line after the cursor, kept or not
  bool operator==(const ExcerptCounts&) const = default;
};

// Writes the kept lines of `transcript` after `cursor` to `excerpt` (truncated first), oldest
// first, each with a line feed, dropping the oldest while they exceed `cap` bytes. Error: the
// transcript cannot be opened (nothing written, `excerpt` untouched) or the excerpt not written.
std::expected<ExcerptCounts, std::error_code> extract_excerpt(const fs::path& transcript, const fs::path& excerpt,
                                                              std::int64_t cursor, std::size_t cap);

// How the excerpt step ended.
struct ExcerptSource {
  enum class Kind { Ok, Missing, IoErr };
  Kind kind = Kind::Missing;
  ExcerptCounts counts;  // Ok only
  std::string error;     // IoErr only
  static ExcerptSource from(const std::expected<ExcerptCounts, std::error_code>& result);
};
struct SourceTag {
  std::uint64_t bytes_written = 0, lines_written = 0, unreadable_lines = 0;
  std::string tag;  // "ok", "missing" or "io_err"
  bool operator==(const SourceTag&) const = default;
};
SourceTag excerpt_source_tag(const ExcerptSource& source);
// Missing keeps the cursor (the transcript may not exist yet); Ok and IoErr move it.
bool should_advance_cursor(const ExcerptSource& source);

// The headless run, not started: "claude" from PATH in the psyche directory, our environment
// without YAV_SESSION_ID and with YAV_ECHO_COMMUNE=1, JSON output, no session kept, the tools
// limited, the two directories added, ended after BRIEF_TIME_LIMIT.
struct BriefCommand {
  fs::path program;
  std::vector<std::string> args;
  platform::process::RunOptions options;
};
BriefCommand build_haiku_cmd(const fs::path& psyche_dir, std::string_view psyche_dir_text,
                             std::string_view transcript_dir_text);

// `<EVENT type="echo_commune" from=".." timestamp=".."{stamp} note="..">{body}</EVENT>`, every
// value attribute-escaped and the body escaped by envelope_body_escape, so it stays one line.
std::string compose_echo_commune(std::string_view from, std::string_view timestamp, const common::git::Stamp& stamp,
                                 std::string_view note, std::string_view body);

using PsycheDelivery = std::function<void(std::string_view target, std::string_view envelope)>;
using SelfDelivery = std::function<void(std::string_view target, std::string_view from, std::string_view envelope)>;
// One envelope per non-empty text, in order, from <self_id>-psyche: to `psyche_id`, then (when
// forward_to_self) the same envelope to `self_id`.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id, const std::vector<std::string>& texts,
                              std::string_view timestamp, const common::git::Stamp& stamp, bool forward_to_self,
                              const PsycheDelivery& to_psyche, const SelfDelivery& to_self);

// The texts between each "[COMMUNE]" and the next "[/COMMUNE]", trimmed, in order; an unclosed
// block is dropped.
std::vector<std::string> extract_commune_blocks(std::string_view text);

// The `result` text of the host's JSON output. Error: not one JSON object, `is_error` true, or no
// text `result`.
std::expected<std::string, std::string> read_result_text(std::string_view stdout_text);

// Self's transcript of `session_uuid` (already checked): <projects>/<encoded project>/<uuid>.jsonl
// for `project_dir` (as given, then canonical), else the first project directory holding it.
std::optional<fs::path> find_transcript(std::string_view session_uuid, const std::optional<fs::path>& project_dir);

// The command's arguments.
struct Request {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
};
// A session id of the host's shape, two valid ids, and PSYCHE_ID equal to SELF_ID + "-psyche" (a
// brief of Self's transcript goes to Self's own Psyche only). Error: one line.
std::expected<void, std::string> validate(const Request& request);

// The run; diagnostics on standard error. 0 when it did its work or found nothing to condense; 1
// for invalid arguments or a failed step (the cursor then stays where it was, unless the
// transcript itself failed to read).
int run(const Request& request);

}  // namespace live::wrapper::echo_commune
