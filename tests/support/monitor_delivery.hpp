#pragma once
// What of yav's messages reached the model of a real host session, read from a recorded request
// (the whole conversation up to it): the lines of the poll that the host's Monitor handed on
// (`<task-notification>` ... `<event>LINE</event>`, HTML-escaped, several lines of one burst
// joined by line breaks) and the pieces that the hooks added (`<yav_message ...>` in a
// `<yav_messages>` block). A message too long for a line is announced by a line without its body
// (`size` for `left`), and its bytes come in the pieces. Put together per message, they show
// whether every byte came once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support::monitor_delivery {

// One part of a message as it reached the model.
struct Part {
  enum class Via { Monitor, Hook } via = Via::Monitor;
  // Where `text` stands in the message's body: 0 for a poll's line and a whole hook message.
  std::size_t offset = 0;
  std::string text;  // the bytes of the body it carries, unescaped
  std::optional<std::int64_t> id;
  std::optional<std::size_t> left;  // what the part says follows it
  std::optional<std::size_t> size;  // a line that announces the message: its size
  std::string notice;               // what a poll's line says after its EVENT element
};

struct Seen {
  std::vector<Part> parts;  // in the order they reached the model
  // Lines of the monitor's events: all of them, those the host cut ("...(truncated)" after the
  // line, or on a line of its own after lines that came together and were cut as one), and those
  // that are no EVENT of a message from the sender (notices of suppressed events, say), the
  // host's own notices that the watch expired apart.
  std::size_t event_lines = 0;
  std::vector<std::string> cut_lines;
  std::vector<std::string> other_lines;
  std::vector<std::string> expiry_lines;
  // A hook piece whose closing tag is missing.
  std::vector<std::string> open_pieces;
};

// The parts from `from` in the messages of a recorded request.
Seen read_request(const nlohmann::json& request, std::string_view from);

// One sent message against what reached the model.
struct Reached {
  std::size_t bytes = 0;  // how far its body came without a gap (a repeat is a fault, not a gap)
  std::size_t announced = 0;  // lines that announced it
  std::vector<std::string> faults;  // repeated, missing or misplaced parts, wrong `left` or ids
};

struct Delivery {
  std::vector<Reached> messages;  // one for each sent body, in the same order
  std::vector<std::string> strays;  // parts that are no piece of any sent body
};

// Matches each part to the sent body it is a piece of (by its bytes at its offset: the bodies
// must differ from their first bytes on) and checks that each body came whole, once, in order.
// An announcement, which carries no byte, goes with the body whose pieces name its id (or, as a
// body that fits a block comes whole without its id, with such a body of its size): it must give
// that body's size, and none of that body's bytes may come in a line. Where it stands among the
// pieces does not matter.
Delivery check(const Seen& seen, const std::vector<std::string>& sent);

// The host's escaping of an event undone (&lt; &gt; &amp; &quot; &#39;).
std::string host_unescape(std::string_view text);
// The poll's escaping of an EVENT body undone (&amp; &lt; &gt; &quot;, <br> a line break).
std::string event_body_unescape(std::string_view text);
// The hooks' escaping of a message in a block undone (&amp; &lt; &gt;; bodies with control
// characters other than line breaks and tabs are not read back).
std::string block_unescape(std::string_view text);

}  // namespace test_support::monitor_delivery
