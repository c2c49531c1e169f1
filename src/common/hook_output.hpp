#pragma once
// What the agent-host hooks share: the <yav_messages> block that carries spooled messages to the
// model, the one-line hook reply that holds it, and finding the perch of the session a hook or a
// command runs in. Nothing here prints.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.hpp"

namespace common::hook_output {

// --- the message block ---------------------------------------------------------------------------

// One message as the block shows it: the sender's perch id (empty when anonymous) and the body.
struct MessagePair {
  std::string from;
  std::string body;
};

// The most bytes of a block before it is cut.
inline constexpr std::size_t kBlockCap = 9500;

// "&", then "<" and ">" replaced by their entities; nothing else changes.
std::string xml_escape(std::string_view text);

// True when the body holds "[WORKING_PERCH_NOTICE]" or "<kdt-version-changelog>" (exact case).
bool is_informational(std::string_view body);

// The whole block for `messages` in the order given, with the high banner when any message is not
// informational; a text over kBlockCap bytes is cut at the last character boundary at or before
// the cap and ends in the truncation notice. The sender is escaped like the body and its double
// quotes as "&quot;", so a sender id can never add attributes.
std::string format_yav_messages(const std::vector<MessagePair>& messages);

// A block that leaves out no part of any message it shows.
struct FittedBlock {
  std::string text;
  // How many messages from the front the text shows in full; the rest wait for the next hook.
  std::size_t shown = 0;
};

// The block of the longest front run of `messages` that fits whole under kBlockCap; when some are
// left over, a notice saying how many wait follows it. A first message too long to fit alone is
// shown cut as format_yav_messages cuts it and counts as shown, so the rest follow in later blocks.
// Empty text for an empty list.
FittedBlock fit_yav_messages(const std::vector<MessagePair>& messages);

// The hook reply that reaches the model: {"hookSpecificOutput":{"hookEventName":<event>,
// "additionalContext":<context>}} in compact JSON with a line feed; nullopt when `context` or
// `event` is not valid UTF-8.
std::optional<std::string> output_line(std::string_view event, std::string_view context);

// --- the session's perch -------------------------------------------------------------------------

// An online perch of a session that works with the user (no Psyche, Spine or Touch).
struct SelfPerch {
  std::string id;  // the record's yav_id, which is also its directory's name
  types::InfoJson info;
};

// The self perches in the yavery directory, in listing order: directories with a `ready` marker
// and a readable record whose yav_id is a valid id equal to the directory's name and whose state
// is not psyche, spine or touch. nullopt when the directory cannot be listed.
std::optional<std::vector<SelfPerch>> list_self_perches();

// The first self perch whose recorded parent_pid is `host_pid`.
std::optional<std::string> find_perch_by_parent_pid(std::uint32_t host_pid);
// The same for the agent-host process we run under (common::process::get_parent_pid); nullopt
// when there are no self perches (no process table is taken then) or no such process.
std::optional<std::string> find_perch_by_parent_pid();

// The self perch of the agent-host session `session_id`: a session-cache hit that still holds
// (the perch is a self perch recording this session), else the first self perch recording it,
// else find_perch_by_parent_pid, whose perch then records the session from now on. Every hit is
// remembered in the session cache.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

// Sets the session_id of the perch's record; any failure leaves the record as it was, unreported.
void patch_session_id(std::string_view perch, std::string_view session_id);

// True for a session id worth looking up: a valid id (the host's UUIDs are valid ids).
bool usable_session_id(std::string_view session_id);

// The perch of the calling session: find_perch_by_session with `hook_session_id`, then with
// YAV_SESSION_ID, each only when usable; then find_perch_by_parent_pid.
std::optional<std::string> resolve_session_perch(std::optional<std::string_view> hook_session_id);

// resolve_session_perch for a hook of the agent host: a session that was found to have no perch
// is remembered in the session cache with a stamp of the perch directories, and while no perch
// directory has changed since, its hooks end at once instead of searching again. Only the host's
// hooks share this answer: they all run under the same host process.
std::optional<std::string> resolve_hook_perch(std::optional<std::string_view> hook_session_id);

// --- the session cache ---------------------------------------------------------------------------

// <yavery>/.session-cache (the yavery directory is created when missing).
std::filesystem::path session_cache_path();

// Deletes the session cache; every failure, a missing file included, is ignored silently.
void clear_session_cache();

}  // namespace common::hook_output
