#include "common/event_escape.hpp"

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
          out += "<br>";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string event_attr_escape(std::string_view text) { return escape(text, false); }

std::string event_body_escape(std::string_view text) { return escape(text, true); }

std::string line_breaks_to_br(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "<br>";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "<br>";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string envelope_body_escape(std::string_view text) { return line_breaks_to_br(event_attr_escape(text)); }

}  // namespace common::event_escape
