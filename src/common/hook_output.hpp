#pragma once
// What the agent-host hooks share: the <yav_messages> block that carries spooled messages to the
// model and the one-line hook reply that holds it. Nothing here prints.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace common::hook_output
