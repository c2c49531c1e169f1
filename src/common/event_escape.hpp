#pragma once
// Escaping of EVENT envelope attribute values and bodies, so no reader takes them for markup, and
// of a message shown as a quoted literal.
#include <string>
#include <string_view>

namespace common::event_escape {

// `text` with '&', '<', '>' and '"' replaced by their entities, '&' first; nothing else changes.
std::string event_attr_escape(std::string_view text);

// event_attr_escape, then every line feed becomes "<br>"; carriage returns stay.
std::string event_body_escape(std::string_view text);

// Every line break (CR LF, a lone CR or a lone LF) becomes one "<br>"; nothing else changes.
std::string line_breaks_to_br(std::string_view text);

// event_attr_escape, then every line break as line_breaks_to_br turns it: the body of a typed
// envelope, which reaches its reader as such only while it is one line without a CR.
std::string envelope_body_escape(std::string_view text);

// A message as a quoted literal: backslash before '"' and '\', \n \r \t \0 written so, other
// control, non-printable or combining characters as \u{hex}.
std::string quote_literal(std::string_view text);

}  // namespace common::event_escape
