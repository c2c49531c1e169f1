#pragma once
// The control texts that the wrapper consumes itself instead of feeding them to the Psyche's
// session. Pure functions of their text; "case-insensitive" means ASCII letters lowered on a
// copy, so offsets found there cut the text as received and values keep their case.
#include <optional>
#include <string>
#include <string_view>

namespace live::wrapper::control {

// The one place this literal is written: the SessionStart hook builds the body from it and the
// wrapper's fire classifier compares against it.
inline constexpr char FIRE_ECHO_COMMUNE_NOW_PREFIX[] = "FIRE_ECHO_COMMUNE_NOW prior_session=";

// A parsed FIRE_ECHO_COMMUNE_NOW body.
struct FireRequest {
  std::string prior_uuid;  // as written, case kept
  bool forward_to_self = false;
  std::string source;  // "clear" or "compact"
  bool operator==(const FireRequest&) const = default;
};

// A parsed file_drop announcement, escapes undone.
struct FileDrop {
  std::string kind;  // "commune" or "signoff"
  std::string path;
  bool operator==(const FileDrop&) const = default;
};

// `text` with only its ASCII letters lowered.
std::string ascii_lower(std::string_view text);

// True when the text holds a raw `<event type="init_signoff"` in any case; escaped forms and
// prose never match.
bool is_init_signoff_envelope(std::string_view text);

// The fire classifier: the text holds the prefix in any case.
bool is_fire_echo_commune_now(std::string_view text);

// The three fields after the first "fire_echo_commune_now" (any case), up to the first '<' after
// it; keys and values exact, other keys ignored, a later key replaces an earlier one. Nothing when
// a field is missing or any value is bad.
std::optional<FireRequest> parse_fire_echo_commune_now(std::string_view text);

// The file_drop classifier: the text holds `<event type="file_drop"` in any case.
bool is_file_drop_event(std::string_view text);

// kind and path of the first file_drop tag up to its `</event>`; nothing unless kind is
// "commune" or "signoff", path ends in "-<kind>.md" and holds "/.claude/".
std::optional<FileDrop> parse_file_drop_event(std::string_view text);

// The value of the first `key="..."` in `header` (exact search), attribute escapes undone with
// "&amp;" last; nothing when the key or the closing quote is missing or the value is empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key);

// True when some line, trimmed of surrounding white space, starts with "PULSE_TRIGGER".
bool is_pulse_trigger(std::string_view text);

}  // namespace live::wrapper::control
