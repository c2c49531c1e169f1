/*
 * Recognises the wrapper's control texts by searching an ASCII-lowered copy, then cuts their
 * fields from the original at the offsets found there. The fire and file-drop parsers repeat the
 * search of their classifiers, so neither needs its classifier to have run first. A text can pass
 * a classifier and still give nothing from the parser, which also checks the values. The pulse
 * check goes line by line and is case-sensitive. No state is kept between calls.
 */
#include "live/wrapper/control.hpp"

#include <vector>

#include "common/id_validate.hpp"

namespace live::wrapper::control {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Built anew rather than replaced in place, whose inlined copy g++ 12 flags (-Wrestrict) at -O2.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
    out.append(s.substr(0, at)).append(to);
    // Moving past the match means inserted text is never searched again. An empty `from` would
    // match at 0 and remove nothing, so the loop would not end.
    s.remove_prefix(at + from.size());
  }
  return out.append(s);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction is unsigned and would wrap for a short
  // text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Changes bytes one for one, so an offset in the result is the same offset in the input; the
  // parsers rely on this.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_init_signoff_envelope(std::string_view text) {
  return ascii_lower(text).find("<event type=\"init_signoff\"") != std::string::npos;
}

bool is_fire_echo_commune_now(std::string_view text) {
  return ascii_lower(text).find(ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX)) != std::string::npos;
}

std::optional<FireRequest> parse_fire_echo_commune_now(std::string_view text) {
  static constexpr std::string_view token = "fire_echo_commune_now";
  std::size_t at = ascii_lower(text).find(token);
  if (at == std::string::npos) return std::nullopt;
  std::string_view payload = text.substr(at + token.size());
  // A wrapping envelope's closing tag is not part of the body.
  payload = payload.substr(0, payload.find('<'));

  std::optional<std::string> prior, source;
  std::optional<bool> forward;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    while (pos < payload.size() && is_space(payload[pos])) ++pos;
    std::size_t end = pos;
    while (end < payload.size() && !is_space(payload[end])) ++end;
    std::string_view piece = payload.substr(pos, end - pos);
    pos = end;
    std::size_t eq = piece.find('=');
    // Words without '=' are skipped, as is the empty piece that trailing white space leaves.
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (key == "prior_session") {
      if (!common::id_validate::is_claude_uuid_shape(value)) return std::nullopt;
      prior = std::string(value);
    } else if (key == "forward_to_self") {
      if (value == "true")
        forward = true;
      else if (value == "false")
        forward = false;
      else
        return std::nullopt;
    } else if (key == "source") {
      if (value != "clear" && value != "compact") return std::nullopt;
      source = std::string(value);
    }
  }
  // `forward` is tested for presence, not truth: forward_to_self=false is a complete request.
  if (!prior || !forward || !source) return std::nullopt;
  return FireRequest{*prior, *forward, *source};
}

bool is_file_drop_event(std::string_view text) {
  return ascii_lower(text).find("<event type=\"file_drop\"") != std::string::npos;
}

std::optional<FileDrop> parse_file_drop_event(std::string_view text) {
  std::string lowered = ascii_lower(text);
  std::size_t start = lowered.find("<event type=\"file_drop\"");
  if (start == std::string::npos) return std::nullopt;
  std::size_t close = lowered.find("</event>", start);
  if (close == std::string::npos) return std::nullopt;
  // Cut from the text as received, not the lowered copy, so the path keeps its case.
  std::string_view header = text.substr(start, close - start);
  auto kind = extract_attr_value(header, "kind");
  auto path = extract_attr_value(header, "path");
  if (!kind || !path) return std::nullopt;
  // A stale, malformed or hostile path is refused before anyone reads a file.
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  // Ties the path to the kind: "commune" needs a path ending in "-commune.md", so a signoff file
  // announced as a commune is refused.
  if (!ends_with(*path, "-" + *kind + ".md")) return std::nullopt;
  if (path->find("/.claude/") == std::string::npos) return std::nullopt;
  return FileDrop{*kind, *path};
}

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
  std::string needle = std::string(key) + "=\"";
  std::size_t at = header.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + needle.size();
  std::size_t end = header.find('"', begin);
  if (end == std::string_view::npos || end == begin) return std::nullopt;
  // "&amp;" goes last so that nothing is unescaped twice: "&amp;lt;" ends as "&lt;", whereas
  // undoing "&amp;" first would turn it into "<".
  std::string value = replace_all(header.substr(begin, end - begin), "&lt;", "<");
  value = replace_all(value, "&gt;", ">");
  value = replace_all(value, "&quot;", "\"");
  return replace_all(value, "&amp;", "&");
}

bool is_pulse_trigger(std::string_view text) {
  std::size_t pos = 0;
  // `<=` gives an empty text one pass. After the last line `pos` is size + 1, which ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (trim(text.substr(pos, end - pos)).starts_with("PULSE_TRIGGER")) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace live::wrapper::control
