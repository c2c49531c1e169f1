#include "yav/monitor_line.hpp"

#include <fmt/format.h>

#include "common/event_escape.hpp"
#include "platform/utf8.hpp"

namespace yav::monitor_line {

namespace {

constexpr std::string_view kAnnounce = "<EVENT type=\"msg\" from=\"{0}\" id=\"{1}\" size=\"{2}\"></EVENT>";
// True whichever comes first, this line or the hooks' block: it promises nothing not yet shown.
constexpr std::string_view kNotice =
    " [yav message {0} is too long for this line: it comes in <yav_messages> before your tool calls, whole or in "
    "pieces marked id=\"{0}\" from its first byte (any tool call brings the next piece, even `true`).]";
constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// UTF-16 units of the character at text[i] and how many bytes it takes.
std::pair<std::size_t, std::size_t> char_width(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {1, 1};
  const std::size_t n = platform::utf8::sequence_length(text, i);
  if (n == 0) return {1, 1};  // shown as one replacement character
  return {n == 4 ? 2 : 1, n};
}

// The sender's attribute value, cut between characters and escapes with a mark once it would
// pass kMaxSenderWidth.
std::string sender_attr(std::string_view from) {
  std::string whole = shown(common::event_escape::event_attr_escape(from));
  if (monitor_width(whole) <= kMaxSenderWidth) return whole;
  std::string out;
  std::size_t used = 0;
  std::string one;
  for (std::size_t at = 0; at < from.size();) {
    one.clear();
    const std::size_t n = common::event_escape::append_visible(from, at, one);
    one = common::event_escape::event_attr_escape(one);
    const std::size_t w = monitor_width(one);
    if (used + w + 1 > kMaxSenderWidth) break;
    out += one;
    used += w;
    at += n;
  }
  return out + std::string(kCutMark);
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

std::string shown(std::string_view line) { return common::event_escape::visible_controls(line); }

std::string announcement(std::string_view from, std::int64_t id, std::size_t size) {
  return fmt::format(fmt::runtime(kAnnounce), sender_attr(from), id, size) + fmt::format(fmt::runtime(kNotice), id);
}

}  // namespace yav::monitor_line
