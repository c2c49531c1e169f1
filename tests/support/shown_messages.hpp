#pragma once
// What a session was shown of its messages, put back together from the poll's EVENT lines and the
// hooks' <yav_messages> blocks: a message shown in part continues where it stood, by its id. A
// line that announces a message too long for it (`size`, no body) shows none of its bytes,
// whether it comes before or after the pieces that carry them; a message that fits a block comes
// whole without its id, and goes with an announcement from its sender of its size.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ShownMessage {
  std::string from;
  std::string text;
  std::optional<std::size_t> announced_size;  // what a line that announced it said
};

class ShownMessages {
 public:
  // One line a poll printed; lines that are no `msg` EVENT are ignored.
  void add_poll_line(std::string_view line);
  // Every line of a poll's output.
  void add_poll_output(std::string_view out);
  // One hook's additional context: a <yav_messages> block, or nothing.
  void add_hook_context(std::string_view context);

  // In the order their first part was shown or their line announced them; one announced whose
  // bytes have not come yet is left out.
  std::vector<ShownMessage> messages() const;
  // Parts that did not continue their message where it stood (shown twice, or a gap), an
  // announcement with bytes, and a message whose shown bytes differ from its announced size.
  std::vector<std::string> faults() const;

 private:
  void add_part(std::string from, std::string text, bool has_id, std::int64_t id, std::size_t offset, bool from_hook);
  void add_announcement(std::string from, std::int64_t id, std::size_t size, std::string_view body);
  std::vector<ShownMessage> messages_;
  std::map<std::int64_t, std::size_t> by_id_;
  std::vector<std::size_t> awaiting_;     // announced, none of its bytes shown yet
  std::vector<std::size_t> unannounced_;  // given whole by the hooks, no announcement yet
  std::vector<std::string> faults_;
};

// `body` with the entities &lt; &gt; &quot; &amp; decoded in one pass and, when `breaks`, each
// "<br>" (as written before decoding) a line feed.
std::string unescape_shown(std::string_view body, bool breaks);

// The value of attribute `name` in the tag `tag` ("<... name=\"v\" ...>"); empty when absent.
std::string attribute_of(std::string_view tag, std::string_view name);

}  // namespace test_support
