#pragma once
// The SessionStart hook's formats: what it reads from standard input, the lines it appends to the
// session's environment file, and the one-line reply that reaches the model.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hooks::session_start_io {

// Each record parses the whole input text on its own: empty text, a text that is not one JSON
// object, or one of the record's own keys repeated or holding anything but a text or null
// spoils it (nullopt). Keys the record does not read never matter. Null means absent.

// The session starting now.
struct SessionInput {
  std::optional<std::string> session_id;  // absent when missing, null or empty
  static std::optional<SessionInput> parse(std::string_view text);
};

// Why the session starts, for the re-orientation after a clear or compact.
struct SourceInput {
  std::optional<std::string> source;      // "startup", "clear", "compact" or anything else
  std::optional<std::string> agent_type;  // only its presence matters
  static std::optional<SourceInput> parse(std::string_view text);
};

// The same two keys as read for the auto-pick step.
struct Raw {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
  static std::optional<Raw> parse(std::string_view text);
};

// The path's text with every backslash turned into a forward slash.
std::string slashed(const std::filesystem::path& exe);

// `export YAV="<exe>"` with every backslash of the path turned into a forward slash.
std::string yav_export_line(const std::filesystem::path& exe);
// `export LIVE="<exe> live"`, the path as in yav_export_line.
std::string live_export_line(const std::filesystem::path& exe);
// `export YAV_SESSION_ID="<id>"`, the id exactly as received.
std::string session_id_export_line(std::string_view session_id);
// Each export line above ends in a line feed; nothing inside the quotes is escaped.

// {"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":<context>}} and a
// line feed; the same line with an empty context when no JSON can be made of `context`.
std::string output_line(std::string_view context);

}  // namespace hooks::session_start_io
