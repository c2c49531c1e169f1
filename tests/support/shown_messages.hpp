#pragma once
// What a session was shown of its messages, put back together from the poll's EVENT lines and the
// hooks' <yav_messages> blocks: a message shown in part continues where it stood, by its id.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ShownMessage {
  std::string from;
  std::string text;
};

class ShownMessages {
 public:
  // One line a poll printed; lines that are no `msg` EVENT, and announcements of a message that
  // the hooks give, are ignored.
  void add_poll_line(std::string_view line);
  // Every line of a poll's output.
  void add_poll_output(std::string_view out);
  // One hook's additional context: a <yav_messages> block, or nothing.
  void add_hook_context(std::string_view context);

  // In the order their first part was shown.
  const std::vector<ShownMessage>& messages() const { return messages_; }
  // Parts that did not continue their message where it stood (shown twice, or a gap).
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  void add_part(std::string from, std::string text, bool has_id, std::int64_t id, std::size_t offset);
  std::vector<ShownMessage> messages_;
  std::map<std::int64_t, std::size_t> by_id_;
  std::vector<std::string> faults_;
};

// `body` with the entities &lt; &gt; &quot; &amp; decoded in one pass and, when `breaks`, each
// "<br>" (as written before decoding) a line feed.
std::string unescape_shown(std::string_view body, bool breaks);

// The value of attribute `name` in the tag `tag` ("<... name=\"v\" ...>"); empty when absent.
std::string attribute_of(std::string_view tag, std::string_view name);

}  // namespace test_support
