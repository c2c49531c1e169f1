#pragma once
// The lines that `poll` prints and the small pieces its loop is built from.
//
// A line is an EVENT envelope: `<EVENT type="…" attr="…"…>body</EVENT>` on one line, attribute
// values escaped by event_attr_escape and bodies by event_body_escape. Bodies that already are an
// envelope, and pulse triggers, are printed as they came.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yav::poll_support {

// The one line (without its line end) to print for a text received from a frame or a spool drain.
std::string emit_event_line(std::string_view received);

// True when `body` begins "<EVENT " and ends "</EVENT>" (exact case, untrimmed).
bool body_is_typed_event_envelope(std::string_view body);

// True when `body` begins "PULSE_TRIGGER" (exact case): such a body is printed raw.
bool body_skips_event_wrap(std::string_view body);

// The unescaped value of the first `from="` after the first "<EVENT " of `line`; nullopt when
// either is missing, the value is unterminated or empty.
std::optional<std::string> parse_event_from_attr(std::string_view line);

// The file_drop envelope for a drop file, each value attribute-escaped.
std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from);

// The drop files of `self_id` under <root>/.claude that common::drop_file::takeable accepts, as
// (kind, path) pairs, "commune" before "signoff"; paths are absolute (a relative root is taken from the current directory), canonical
// when possible, with forward slashes. An id that is not one path component finds nothing.
std::vector<std::pair<std::string, std::string>> scan_drop_files(const std::filesystem::path& root,
                                                                 std::string_view self_id);

// How often a drop file that has not changed is announced again while it exists.
inline constexpr std::chrono::seconds kDropFileRepeatEvery{30};

// One drop file as last announced: its path, modification time and when it was announced.
struct AnnouncedDrop {
  std::string path;
  std::optional<std::filesystem::file_time_type> mtime;
  std::chrono::steady_clock::time_point at;
};

// Whether a drop file found now at `path` with `mtime` is announced: first seen, changed (path
// or time) since `last`, or unchanged for kDropFileRepeatEvery, so that a consumer that failed
// gets another chance.
bool drop_file_due(const std::optional<AnnouncedDrop>& last, std::string_view path,
                   const std::optional<std::filesystem::file_time_type>& mtime, std::chrono::steady_clock::time_point now);

// The instant the loop's wait ends: now + pulse_ms, or earlier when the next alarm comes sooner
// (now, when it is due). Saturates instead of overflowing.
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t pulse_ms,
                                                            std::optional<std::int64_t> next_epoch);

// The arguments, after the program path, of the successor poll at a hand-off:
// "poll", id, "listen", then "--psyche" (which wins) or "--live" or nothing.
std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche);

// True when YAV_HANDOFF_CHILD is set (even empty) to valid Unicode.
bool is_handoff_child();

}  // namespace yav::poll_support
