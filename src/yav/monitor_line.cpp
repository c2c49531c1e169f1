#include "yav/monitor_line.hpp"

#include <fmt/format.h>

#include "common/event_escape.hpp"
#include "platform/utf8.hpp"

namespace yav::monitor_line {

namespace {

using common::event_escape::event_attr_escape;
using common::event_escape::event_body_escape;

constexpr std::string_view kOpen = "<EVENT type=\"msg\" from=\"{}\" id=\"{}\" left=\"{}\">";
constexpr std::string_view kClose = "</EVENT>";
constexpr std::string_view kNotice =
    " [yav message {} is cut here: {} more bytes of it follow in <yav_messages>, one piece before each of your next "
    "tool calls (any tool call brings the next, even `true`).]";

// Width of the character at text[i] and how many bytes it takes.
std::pair<std::size_t, std::size_t> char_width(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case '&': return {5, 1};
    case '<':
    case '>': return {4, 1};
    case '"': return {6, 1};
    case '\'': return {5, 1};
    default: break;
  }
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {1, 1};
  const std::size_t n = platform::utf8::sequence_length(text, i);
  if (n == 0) return {1, 1};  // shown as one replacement character
  return {n == 4 ? 2 : 1, n};
}

}  // namespace

std::size_t monitor_width(std::string_view line) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size();) {
    auto [w, n] = char_width(line, i);
    width += w;
    i += n;
  }
  return width;
}

bool fits(std::string_view line) { return monitor_width(line) <= kMaxWidth; }

Cut cut(std::string_view from, std::string_view body, std::int64_t id) {
  // Sized with every byte left: the final tag and notice are never wider than this.
  const std::size_t fixed = monitor_width(fmt::format(fmt::runtime(kOpen), event_attr_escape(from), id, body.size())) +
                            monitor_width(kClose) + monitor_width(fmt::format(fmt::runtime(kNotice), id, body.size()));
  const std::size_t room = kMaxWidth > fixed ? kMaxWidth - fixed : 0;
  std::string head;
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t n = platform::utf8::sequence_length(body, at);
    const std::size_t take = n == 0 ? 1 : n;
    // A CR LF pair stays together: its halves would show as two line breaks.
    const std::size_t span = body.substr(at, 2) == "\r\n" ? 2 : take;
    std::string piece = event_body_escape(body.substr(at, span));
    const std::size_t w = monitor_width(piece);
    if (used + w > room) break;
    head += piece;
    used += w;
    at += span;
  }
  const std::size_t left = body.size() - at;
  std::string line = fmt::format(fmt::runtime(kOpen), event_attr_escape(from), id, left);
  line += head;
  line += kClose;
  line += fmt::format(fmt::runtime(kNotice), id, left);
  return Cut{std::move(line), at};
}

}  // namespace yav::monitor_line
