#pragma once
// The lines of a poll that the agent host's monitor reads. The monitor hands each line to the
// model as one notification and cuts it past a few hundred characters, and a tool call's hooks can
// reach the model before a notification that came earlier: so a message too long for a line is
// only announced there, and the hooks give the whole of it, in order, from its first byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace yav::monitor_line {

// The widest line, as monitor_width counts it, that a poll prints for the monitor: the host cuts
// at 500, and this leaves a margin.
inline constexpr std::size_t kMaxWidth = 480;
// The widest sender an announcement names; a longer one (never a valid id) is cut, with a mark.
inline constexpr std::size_t kMaxSenderWidth = 96;

// How wide the monitor takes `line` to be: its UTF-16 units as printed (an ill-formed byte, shown
// as U+FFFD, counts one). The host cuts a line by these, before it escapes anything of it.
std::size_t monitor_width(std::string_view line);

// True when stdout-bound `line` reaches the model whole through the monitor.
bool fits(std::string_view line);

// `line` as the monitor is given it: its controls and stray bytes shown as the hooks show them
// ("\x0d", "\u0085", U+FFFD), so one message reads alike wherever it comes.
std::string shown(std::string_view line);

// The line that announces a message from `from` (empty: anonymous) of `size` bytes, stored as
// spool row `id`, that is too long for a line: a `msg` line with the id and size and no byte of
// the body, then a notice that the message comes in <yav_messages> from its first byte. It fits,
// whatever the sender.
std::string announcement(std::string_view from, std::int64_t id, std::size_t size);

}  // namespace yav::monitor_line
