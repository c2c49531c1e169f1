#pragma once
// A commune: Self's communal update for its own Psyche, wrapped in the commune envelope and handed
// to the Psyche's perch <self_id>-psyche, live when it listens, else into its spool.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/git.hpp"

namespace live::commune {

inline constexpr char kEmptyBody[] = "empty commune body";
// "{}" is the Psyche perch id.
inline constexpr char kNoPerch[] = "NO_PERCH:{} has no perch (start a live session first)";

// Where a commune went.
struct CommuneOutcome {
  std::string target;  // <self_id>-psyche
  bool delivered_live = false;  // false: written to the Psyche's spool
  bool operator==(const CommuneOutcome&) const = default;
};

// `<EVENT type="commune" timestamp="{timestamp}"{event_attrs}>{escaped body}</EVENT>`; the timestamp
// goes in unescaped, the body through envelope_body_escape, so it stays one line. Pure.
std::string commune_envelope(std::string_view timestamp, const common::git::Stamp& stamp, std::string_view body);

// True when the perch has an info.json, whether or not it is online.
bool is_perch_registered(std::string_view id);

// Trims the body, builds the envelope and hands it on: live when the Psyche's ready marker exists
// and perch_process_alive holds, else into its spool when it has a record, else NO_PERCH. After a
// hand-over, Self's last-commune cursor and the project history (Commune) are written. Error: the
// texts above, or the spool's own error when the offline write fails (then nothing else is
// written). `self_id` must be valid.
std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id, std::string_view body);

// `live commune [SELF_ID]` with the body read from standard input; without SELF_ID the calling
// session's perch. Prints one line; returns 0, or 1 after one line on standard error.
int run(const std::optional<std::string>& self_id);

}  // namespace live::commune
