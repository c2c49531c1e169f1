#pragma once
// Escaping of EVENT envelope attribute values and bodies, so no reader takes them for markup, and
// of a message shown as a quoted literal.
#include <cstddef>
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

// Appends to `out` the character at text[i] as a reader sees it, and returns how many bytes of
// `text` it took: C0 controls but line feed and tab, and DEL, as "\x1b" (two lower-case hex
// digits), C1 controls as "\u009b", an ill-formed byte as U+FFFD; every other character as it is.
// The hooks' blocks and the monitor's lines show a message's controls alike through it.
std::size_t append_visible(std::string_view text, std::size_t i, std::string& out);

// Every character of `text` through append_visible.
std::string visible_controls(std::string_view text);

// A message as a quoted literal: backslash before '"' and '\', \n \r \t \0 written so, other
// control, non-printable or combining characters as \u{hex}.
std::string quote_literal(std::string_view text);

}  // namespace common::event_escape
