#pragma once
// What the agent-host hooks share: the <yav_messages> block that carries spooled messages to the
// model and the one-line hook reply that holds it. Nothing here prints.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// The most bytes of a block, banner included, before the notices that may follow it.
inline constexpr std::size_t kBlockCap = 9500;
// The room of those notices, the size of a cut block's truncation notice: no block with its notices
// is longer than kBlockCap + kNoticeRoom.
inline constexpr std::size_t kNoticeRoom = 54;

// "&", then "<" and ">" replaced by their entities; nothing else changes.
std::string xml_escape(std::string_view text);

// xml_escape, and every control character but line feed and tab made visible: C0 controls and
// DEL as "\x1b" (two lower-case hex digits), C1 controls as "\u009b"; an ill-formed byte becomes
// U+FFFD. Each character's escape stands whole or not at all, so a cut between characters never
// splits one.
std::string block_escape(std::string_view text);

// True when the body holds "[WORKING_PERCH_NOTICE]" or "<kdt-version-changelog>" (exact case).
bool is_informational(std::string_view body);

// The whole block for `messages` in the order given, with the high banner when any message is not
// informational; bodies and senders are block_escape'd and the sender's double quotes written as
// "&quot;", so a sender id can never add attributes. Never cut: fit_yav_messages keeps a block
// within kBlockCap.
std::string format_yav_messages(const std::vector<MessagePair>& messages);

// A waiting message as a hook hands it on: its spool id, and how many bytes from the start of the
// body earlier blocks showed already (0 when none did).
struct WaitingMessage {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  std::size_t shown = 0;
};

// What one block shows of the waiting messages.
struct FittedBlock {
  std::string text;
  // Indices of the messages shown to their end: they are handed on.
  std::vector<std::size_t> ended;
  // The message shown in part, and how many bytes of its body are shown once this block is.
  struct Piece {
    std::size_t index = 0;
    std::size_t shown = 0;
  };
  std::optional<Piece> piece;
};

// The block for the next hook, at most kBlockCap bytes before its notices and kBlockCap +
// kNoticeRoom with them. Messages are taken
// whole in order while they fit. A message too long for any block is shown one piece at a time,
// the first such one in each block, in the room the whole ones leave; a piece and a message
// continued earlier carry id, offset and left (bytes of the body before and after it), and a
// notice says how much follows. A message from the sender of a message not shown to its end waits,
// so each sender's messages arrive in order; a whole message that does not fit ends the run, the
// rest waiting with a notice that counts them. Empty text for an empty list.
// `perches`, when given, holds for each message the perch it came to (a session that holds several
// has several spools, whose ids repeat): its tag names it (to="...", after from), and so does the
// notice that it is cut.
FittedBlock fit_yav_messages(const std::vector<WaitingMessage>& messages, std::span<const std::string> perches = {});

// The hook reply that reaches the model: {"hookSpecificOutput":{"hookEventName":<event>,
// "additionalContext":<context>}} in compact JSON with a line feed; nullopt when `context` or
// `event` is not valid UTF-8.
std::optional<std::string> output_line(std::string_view event, std::string_view context);

}  // namespace common::hook_output
