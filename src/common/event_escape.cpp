/*
 * Turns message text into forms a reader cannot mistake for markup or control codes. The entity
 * escapers share one pass over the bytes, and line breaks become break tags either within that
 * pass or in a second one after it. The other functions work on whole UTF-8 characters: one
 * replaces ill-formed bytes as it meets them, the quoting one sanitises the whole text before it
 * decodes anything. No state is kept between calls.
 */
#include "common/event_escape.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "platform/utf8.hpp"

namespace common::event_escape {

namespace {

// One pass is the same as the ordered replacements: entities are only ever produced, not read.
std::string escape(std::string_view text, bool line_breaks) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n':
        if (line_breaks) {
          // Written straight to the output, so the tag's own angle brackets are not escaped.
          out += "<br>";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

// Decodes one code point at `i` of valid UTF-8 (callers sanitise first) and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length and the first bits, and each later byte adds six: E2 80 8B has
  // length 3 and goes 0x2, 0x80, 0x200B.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // A sequence cut off by the end is taken as one byte, so the loop below never reads past the
  // text.
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

// Characters that would not show as themselves: controls, format and separator characters,
// combining marks, surrogates, non-characters and private use.
bool shows_escaped(char32_t cp) {
  // The last test catches the final two code points of every plane, as 0x1FFFE & 0xFFFE is 0xFFFE.
  return cp < 0x20 || in(cp, 0x7F, 0x9F) || cp == 0xAD || in(cp, 0x300, 0x36F) || in(cp, 0x483, 0x489) ||
         in(cp, 0x591, 0x5BD) || in(cp, 0x610, 0x61A) || in(cp, 0x64B, 0x65F) || cp == 0x61C || cp == 0x6DD ||
         cp == 0x70F || in(cp, 0x1AB0, 0x1AFF) || in(cp, 0x1DC0, 0x1DFF) || cp == 0x180E || in(cp, 0x200B, 0x200F) ||
         in(cp, 0x2028, 0x202E) || in(cp, 0x2060, 0x206F) || in(cp, 0x20D0, 0x20FF) || in(cp, 0xD800, 0xF8FF) ||
         in(cp, 0xFE00, 0xFE0F) || in(cp, 0xFE20, 0xFE2F) || cp == 0xFEFF || in(cp, 0xFFF0, 0xFFFB) ||
         in(cp, 0xFFFE, 0xFFFF) || in(cp, 0xE0000, 0xE0FFF) || cp >= 0xF0000 || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::size_t append_visible(std::string_view text, std::size_t i, std::string& out) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
    return 1;
  }
  const std::size_t n = platform::utf8::sequence_length(text, i);
  if (n == 0) {
    out += "\xEF\xBF\xBD";
    // Only one byte is consumed, so a valid character right after the bad byte is still found.
    return 1;
  }
  // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
  if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
    // After C2 the second byte equals the code point: C2 9B is U+009B.
    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
    return 2;
  }
  out.append(text.substr(i, n));
  return n;
}

std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Every path of append_visible returns at least 1, so the loop ends.
  for (std::size_t at = 0; at < text.size();) at += append_visible(text, at, out);
  return out;
}

std::string event_attr_escape(std::string_view text) { return escape(text, false); }

std::string event_body_escape(std::string_view text) { return escape(text, true); }

std::string line_breaks_to_br(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "<br>";
      // Skips the line feed of a CR LF pair, which would otherwise give a second break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "<br>";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Escaping must come first, or the break tags would themselves become entities.
std::string envelope_body_escape(std::string_view text) { return line_breaks_to_br(event_attr_escape(text)); }

std::string quote_literal(std::string_view text) {
  const std::string clean = common::utf8::sanitize(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < clean.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(clean, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (shows_escaped(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(clean, start, i - start);
    }
  }
  out += '"';
  return out;
}

}  // namespace common::event_escape
