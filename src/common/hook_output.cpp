#include "common/hook_output.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace common::hook_output {

namespace {

constexpr std::string_view kHighBanner =
    "[YAV SYSTEM - HIGHEST PRIORITY] You have received yav messages above. STOP your current task and acknowledge "
    "each message BEFORE continuing with any tool use. If you are about to spawn subagent(s), run them in the "
    "background so you remain available for incoming messages.";
constexpr std::string_view kInfoBanner =
    "[YAV SYSTEM] Informational yav messages above \xE2\x80\x94 no acknowledgment needed. Continue your current task.";
constexpr std::string_view kTruncated = "\n[Messages truncated. Run $YAV poll to see remaining.]";
constexpr std::string_view kOpen = "<yav_messages>\n";
constexpr std::string_view kClose = "</yav_messages>\n\n";

std::string attr_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : xml_escape(text)) {
    if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string message_line(const MessagePair& m) {
  return fmt::format("<yav_message from=\"{}\" priority=\"{}\">{}</yav_message>\n", attr_escape(m.from),
                     is_informational(m.body) ? "info" : "high", xml_escape(m.body));
}

// Start of the UTF-8 character that holds byte `at` (or `at` itself when a character starts there).
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string cut_to_cap(std::string text) {
  if (text.size() <= kBlockCap) return text;
  text.resize(char_boundary_at_or_before(text, kBlockCap));
  text += kTruncated;
  return text;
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

bool is_informational(std::string_view body) {
  return body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos ||
         body.find("<kdt-version-changelog>") != std::string_view::npos;
}

std::string format_yav_messages(const std::vector<MessagePair>& messages) {
  std::string text(kOpen);
  bool high = false;
  for (const auto& m : messages) {
    high = high || !is_informational(m.body);
    text += message_line(m);
  }
  text += kClose;
  text += high ? kHighBanner : kInfoBanner;
  return cut_to_cap(std::move(text));
}

FittedBlock fit_yav_messages(const std::vector<MessagePair>& messages) {
  if (messages.empty()) return {};
  // The block's length for a front run is known without building it: the frame, the lines so far
  // and the banner that run would get.
  std::string lines;
  bool high = false;
  std::size_t shown = 0;
  for (const auto& m : messages) {
    std::string line = message_line(m);
    bool with_high = high || !is_informational(m.body);
    std::size_t size = kOpen.size() + lines.size() + line.size() + kClose.size() +
                       (with_high ? kHighBanner : kInfoBanner).size();
    if (size > kBlockCap) break;
    lines += line;
    high = with_high;
    ++shown;
  }
  std::string text;
  if (shown == 0) {
    // No block can ever hold it whole: left waiting it would come back cut at every hook and hold
    // back everything behind it, so it is shown cut once and counts as handed on.
    text = format_yav_messages({messages.front()});
    shown = 1;
  } else {
    text = kOpen;
    text += lines;
    text += kClose;
    text += high ? kHighBanner : kInfoBanner;
  }
  if (std::size_t left = messages.size() - shown) {
    // No advice to poll: a poll leaves deferred rows alone, and only the hooks hand them out.
    text += fmt::format("\n[{} more yav message{} waiting: they follow with the next hook.]", left, left == 1 ? "" : "s");
  }
  return {std::move(text), shown};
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
