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

}  // namespace common::event_escape
