#pragma once
// The lines of a poll that the agent host's monitor reads. The monitor hands each line to the
// model as one notification and cuts it past a few hundred characters, so a message too long for
// that is shown in part there and the rest is carried on by the hooks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace yav::monitor_line {

// The widest line, as monitor_width counts it, that a poll prints for the monitor: the host cuts
// at 500 characters, and this leaves room for however it counts them.
inline constexpr std::size_t kMaxWidth = 480;

// How wide the monitor takes `line` to be, counted generously: UTF-16 units of the line once each
// '&', '<', '>', '"' and '\'' is written as an HTML entity (as the host shows it).
std::size_t monitor_width(std::string_view line);

// True when stdout-bound `line` reaches the model whole through the monitor.
bool fits(std::string_view line);

// A message shown in part: the line, and how many bytes from the start of the body it shows.
struct Cut {
  std::string line;
  std::size_t shown = 0;
};

// The line for a message from `from` (empty: anonymous) with `body`, stored as spool row `id`,
// that is too long to fit whole: a `msg` line with the `id` and the `left` bytes that follow,
// holding the longest head of the body that fits (cut between characters, never inside an
// escape), then a notice of how many bytes follow and how they come.
Cut cut(std::string_view from, std::string_view body, std::int64_t id);

}  // namespace yav::monitor_line
