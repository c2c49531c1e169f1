#include "common/hook_output.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/event_escape.hpp"
#include "platform/utf8.hpp"

namespace common::hook_output {

namespace {

constexpr std::string_view kHighBanner =
    "[YAV SYSTEM - HIGHEST PRIORITY] You have received yav messages above. STOP your current task and acknowledge "
    "each message BEFORE continuing with any tool use. If you are about to spawn subagent(s), run them in the "
    "background so you remain available for incoming messages.";
constexpr std::string_view kInfoBanner =
    "[YAV SYSTEM] Informational yav messages above \xE2\x80\x94 no acknowledgment needed. Continue your current task.";
constexpr std::string_view kOpen = "<yav_messages>\n";
constexpr std::string_view kClose = "</yav_messages>\n\n";
// Less room than this left for a piece of a long message, and it waits for a block of its own.
constexpr std::size_t kMinPiece = 512;

// Appends the block form of the character at text[i] and returns how many bytes of `text` it took.
std::size_t escape_char(std::string_view text, std::size_t i, std::string& out) {
  switch (text[i]) {
    case '&': out += "&amp;"; return 1;
    case '<': out += "&lt;"; return 1;
    case '>': out += "&gt;"; return 1;
    default: return event_escape::append_visible(text, i, out);
  }
}

// The block form of text[from..], stopping before the first character that would take it past
// `limit` bytes. Second: how many bytes of `text` it covers.
std::pair<std::string, std::size_t> escape_prefix(std::string_view text, std::size_t from, std::size_t limit) {
  std::string out;
  std::string one;
  std::size_t at = from;
  while (at < text.size()) {
    one.clear();
    std::size_t n = escape_char(text, at, one);
    if (out.size() + one.size() > limit) break;
    out += one;
    at += n;
  }
  return {std::move(out), at - from};
}

// Bytes of the block form of text[from..], counted no further than just past `limit`.
std::size_t escaped_size(std::string_view text, std::size_t from, std::size_t limit) {
  std::size_t size = 0;
  std::string one;
  for (std::size_t at = from; at < text.size() && size <= limit;) {
    one.clear();
    at += escape_char(text, at, one);
    size += one.size();
  }
  return size;
}

std::string attr_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : block_escape(text)) {
    if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string_view priority_of(std::string_view body) { return is_informational(body) ? "info" : "high"; }

std::string_view banner(bool high) { return high ? kHighBanner : kInfoBanner; }

// The sender's attribute and, for a message that names the perch it came to, that perch's.
std::string sender_of(std::string_view from, std::string_view to) {
  if (to.empty()) return fmt::format("from=\"{}\"", attr_escape(from));
  return fmt::format("from=\"{}\" to=\"{}\"", attr_escape(from), attr_escape(to));
}

// The opening tag of a message shown whole from its start, and of one shown from `offset` or
// only in part, which says where the text stands in the body and how many bytes follow it.
std::string open_tag(std::string_view from, std::string_view body, std::string_view to = {}) {
  return fmt::format("<yav_message {} priority=\"{}\">", sender_of(from, to), priority_of(body));
}
std::string part_tag(const WaitingMessage& m, std::string_view to, std::size_t offset, std::size_t left) {
  return fmt::format("<yav_message {} priority=\"{}\" id=\"{}\" offset=\"{}\" left=\"{}\">", sender_of(m.from, to),
                     priority_of(m.body), m.id, offset, left);
}
constexpr std::string_view kEnd = "</yav_message>\n";

// What follows the banner of a block that does not show everything.
std::string cut_notice(const WaitingMessage& m, std::string_view to, std::size_t more) {
  const std::string perch = to.empty() ? std::string() : " to " + block_escape(to);
  return fmt::format(
      "\n[yav message {}{} is cut here: {} more bytes of it follow, one piece with each later hook (any tool call "
      "brings the next, even `true`).]",
      m.id, perch, more);
}
std::string waiting_notice(std::size_t left) {
  // No advice to poll: a poll leaves deferred rows alone, and only the hooks hand them out.
  if (left == 0) return {};
  return fmt::format("\n[{} more yav message{} waiting: they follow with the next hook.]", left, left == 1 ? "" : "s");
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string block_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) at += escape_char(text, at, out);
  return out;
}

bool is_informational(std::string_view body) {
  return body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos ||
         body.find("<kdt-version-changelog>") != std::string_view::npos;
}

std::string format_yav_messages(const std::vector<MessagePair>& messages) {
  std::string text(kOpen);
  bool high = false;
  for (const auto& m : messages) {
    high = high || !is_informational(m.body);
    text += open_tag(m.from, m.body);
    text += block_escape(m.body);
    text += kEnd;
  }
  text += kClose;
  text += banner(high);
  return text;
}

FittedBlock fit_yav_messages(const std::vector<WaitingMessage>& messages, std::span<const std::string> perches) {
  FittedBlock block;
  if (messages.empty()) return block;
  const auto to_of = [&](std::size_t i) { return i < perches.size() ? std::string_view(perches[i]) : std::string_view(); };
  const std::size_t frame = kOpen.size() + kClose.size();
  std::vector<std::string> lines(messages.size());
  std::vector<std::string_view> held;  // senders with a message not shown to its end
  auto is_held = [&](std::string_view from) { return std::find(held.begin(), held.end(), from) != held.end(); };
  std::size_t used = frame;  // the frame and the lines taken; the banner comes on top
  bool high = false;
  std::optional<std::size_t> long_one;
  bool ended_run = false;

  for (std::size_t i = 0; i < messages.size() && !ended_run; ++i) {
    const WaitingMessage& m = messages[i];
    if (is_held(m.from)) continue;
    // A stored offset past the body cannot be trusted: the body is shown again from its start.
    const std::size_t offset = m.shown <= m.body.size() ? m.shown : 0;
    const bool with_high = high || !is_informational(m.body);
    std::string tag = offset == 0 ? open_tag(m.from, m.body, to_of(i)) : part_tag(m, to_of(i), offset, 0);
    const std::size_t fixed = tag.size() + kEnd.size();
    const std::size_t limit = kBlockCap > fixed ? kBlockCap - fixed : 0;
    const std::size_t body = escaped_size(m.body, offset, limit);
    if (used + fixed + body + banner(with_high).size() <= kBlockCap) {
      lines[i] = std::move(tag);
      lines[i] += block_escape(std::string_view(m.body).substr(offset));
      lines[i] += kEnd;
      used += lines[i].size();
      high = with_high;
      block.ended.push_back(i);
      continue;
    }
    held.push_back(m.from);
    // Too long for a block of its own: it goes on in pieces, in whatever room is left at the end.
    if (frame + fixed + body + banner(!is_informational(m.body)).size() > kBlockCap) {
      if (!long_one) long_one = i;
      continue;
    }
    // A whole message that would fit another block waits for the next one, and all behind it.
    ended_run = true;
  }

  if (long_one) {
    const WaitingMessage& m = messages[*long_one];
    const std::size_t offset = m.shown <= m.body.size() ? m.shown : 0;
    const std::size_t rest = m.body.size() - offset;
    const bool with_high = high || !is_informational(m.body);
    // `left` is at most `rest`: a tag or a notice sized with it is never shorter than the one
    // written. The notices after the banner take their room from the piece.
    const std::string_view to = to_of(*long_one);
    const std::size_t fixed = part_tag(m, to, offset, rest).size() + kEnd.size();
    const std::size_t notices =
        cut_notice(m, to, rest).size() + waiting_notice(messages.size() - block.ended.size() - 1).size();
    const std::size_t taken = used + fixed + banner(with_high).size() + notices;
    std::size_t room = kBlockCap + kNoticeRoom > taken ? kBlockCap + kNoticeRoom - taken : 0;
    // With nothing else in the block the piece always gets its minimum, so no sender however
    // long holds its message back for good.
    if (block.ended.empty()) room = std::max(room, kMinPiece);
    if (room >= kMinPiece) {
      auto [text, covered] = escape_prefix(m.body, offset, room);
      const std::size_t shown = offset + covered;
      lines[*long_one] = part_tag(m, to, offset, m.body.size() - shown) + text + std::string(kEnd);
      high = with_high;
      block.piece = FittedBlock::Piece{*long_one, shown};
    }
  }

  // Without a piece, the count of those left waiting must fit beside the whole ones too: the last
  // of them waits with the rest when it does not. One message that fills a block alone goes out
  // without the count; the next hook gives the rest all the same.
  const auto count_fits = [&] {
    return block.piece ||
           used + banner(high).size() + waiting_notice(messages.size() - block.ended.size()).size() <=
               kBlockCap + kNoticeRoom;
  };
  while (block.ended.size() > 1 && !count_fits()) {
    used -= lines[block.ended.back()].size();
    lines[block.ended.back()].clear();
    block.ended.pop_back();
    high = std::any_of(block.ended.begin(), block.ended.end(),
                       [&](std::size_t i) { return !is_informational(messages[i].body); });
  }
  if (block.ended.empty() && !block.piece) return block;
  block.text = kOpen;
  for (const auto& line : lines) block.text += line;
  block.text += kClose;
  block.text += banner(high);
  if (block.piece) {
    const WaitingMessage& m = messages[block.piece->index];
    block.text += cut_notice(m, to_of(block.piece->index), m.body.size() - block.piece->shown);
  }
  if (count_fits()) block.text += waiting_notice(messages.size() - block.ended.size() - (block.piece ? 1 : 0));
  return block;
}

std::optional<std::string> output_line(std::string_view event, std::string_view context) {
  if (!platform::utf8::is_valid(event) || !platform::utf8::is_valid(context)) return std::nullopt;
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["hookEventName"] = std::string(event);
  inner["additionalContext"] = std::string(context);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["hookSpecificOutput"] = std::move(inner);
  return reply.dump() + "\n";
}

}  // namespace common::hook_output
