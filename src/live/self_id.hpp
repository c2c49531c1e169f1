#pragma once
// Which Self agent a live command acts for: the id it was given, checked, or else the perch of
// the calling agent session.
#include <expected>
#include <optional>
#include <string>

namespace live {

// Printed when no id is given and the calling session has no perch.
inline constexpr char kNoSelfPerch[] = "error: no SELF_ID given and no perch of this session found; give the agent id";

// `given` when it is a valid id (else the id rule's message), or the calling session's perch.
std::expected<std::string, std::string> resolve_self_id(const std::optional<std::string>& given);

// The id rule's message for `id`, or nothing when it is valid.
std::optional<std::string> invalid_id_message(std::string_view id);

// As invalid_id_message, and also for the live agent's Psyche perch "<id>-psyche": an id whose
// Psyche perch the rule refuses can never run a wrapper.
std::optional<std::string> invalid_live_id_message(std::string_view id);

}  // namespace live
