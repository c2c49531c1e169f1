/*
 * Rebuilds messages from two sources: poll lines and hook blocks are cut into tag and body,
 * decoded, and passed to add_part or add_announcement. Both keep messages_ in order of first sight
 * and refer to its entries by index, which stays valid because entries are only appended. What
 * does not fit together is noted in faults_ rather than stopping the work, so a test should check
 * faults() beside messages().
 */
#include "support/shown_messages.hpp"

#include <fmt/format.h>

namespace test_support {

// Reading goes on behind each replaced entity, so nothing is decoded twice: "&amp;lt;" gives
// "&lt;", not "<".
std::string unescape_shown(std::string_view body, bool breaks) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"<br>", "\n"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    bool done = false;
    for (const auto& [from, to] : kEntities) {
      // Without `breaks` a literal "<br>" is text of the message and stays.
      if (!breaks && from == "<br>") continue;
      if (body.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        done = true;
        break;
      }
    }
    if (!done) out += body[i++];
  }
  return out;
}

std::string attribute_of(std::string_view tag, std::string_view name) {
  // The space before the name keeps "id" from matching the end of a longer attribute name. The
  // value is returned still escaped.
  const std::string key = fmt::format(" {}=\"", name);
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + key.size();
  const std::size_t end = tag.find('"', start);
  return std::string(tag.substr(start, end - start));
}

// Starts a message or continues the one known by `id`. A part without an id can never be
// continued, and only one from a hook is paired with an announcement.
void ShownMessages::add_part(std::string from, std::string text, bool has_id, std::int64_t id, std::size_t offset,
                             bool from_hook) {
  auto it = has_id ? by_id_.find(id) : by_id_.end();
  if (it == by_id_.end()) {
    if (offset != 0) faults_.push_back(fmt::format("message {} continues at {} but was never begun", id, offset));
    // A message that fits a block comes whole, without its id: it may be one announced before.
    if (from_hook && !has_id) {
      for (auto a = awaiting_.begin(); a != awaiting_.end(); ++a) {
        ShownMessage& m = messages_[*a];
        // An announced message that got its pieces by id may still be listed in awaiting_, so its
        // text must be empty to match. Of several with the same sender and size, the one announced
        // first is taken.
        if (m.from != from || !m.text.empty() || m.announced_size != text.size()) continue;
        m.text = std::move(text);
        awaiting_.erase(a);
        return;
      }
      // The index the message is about to get, kept so that a later announcement can find it.
      unannounced_.push_back(messages_.size());
    }
    if (has_id) by_id_[id] = messages_.size();
    messages_.push_back({std::move(from), std::move(text), std::nullopt});
    return;
  }
  ShownMessage& m = messages_[it->second];
  // With 9049 bytes shown, the next part must say 9049; a smaller offset means bytes shown twice,
  // a larger one a gap. The part is appended either way, so the text keeps what was really shown.
  if (offset != m.text.size())
    faults_.push_back(fmt::format("message {} continues at {} where {} bytes were shown", id, offset, m.text.size()));
  m.text += text;
}

void ShownMessages::add_announcement(std::string from, std::int64_t id, std::size_t size, std::string_view body) {
  if (!body.empty()) faults_.push_back(fmt::format("the announcement of message {} carries bytes", id));
  auto it = by_id_.find(id);
  if (it == by_id_.end()) {
    // The hooks may have given it whole already.
    for (auto u = unannounced_.begin(); u != unannounced_.end(); ++u) {
      ShownMessage& m = messages_[*u];
      if (m.from != from || m.text.size() != size) continue;
      // Ties the id to the message already shown, so no second entry is made below.
      it = by_id_.emplace(id, *u).first;
      unannounced_.erase(u);
      break;
    }
  }
  // Neither known by id nor given whole: an empty entry holds its place in the order until its
  // bytes come.
  if (it == by_id_.end()) {
    it = by_id_.emplace(id, messages_.size()).first;
    awaiting_.push_back(messages_.size());
    messages_.push_back({std::move(from), "", std::nullopt});
  }
  messages_[it->second].announced_size = size;
}

std::vector<ShownMessage> ShownMessages::messages() const {
  std::vector<ShownMessage> out;
  // An empty message that was never announced was really shown, so it stays in.
  for (const auto& m : messages_)
    if (!m.text.empty() || !m.announced_size) out.push_back(m);
  return out;
}

std::vector<std::string> ShownMessages::faults() const {
  std::vector<std::string> out = faults_;
  // The sizes are compared only here, since pieces may come after the announcement. A message
  // announced with 10 bytes of which none came is reported too, though messages() leaves it out.
  for (const auto& [id, at] : by_id_) {
    const ShownMessage& m = messages_[at];
    if (m.announced_size && *m.announced_size != m.text.size())
      out.push_back(fmt::format("message {} was announced with {} bytes, {} were shown", id, *m.announced_size, m.text.size()));
  }
  return out;
}

void ShownMessages::add_poll_line(std::string_view line) {
  constexpr std::string_view kOpen = "<EVENT type=\"msg\"";
  constexpr std::string_view kClose = "</EVENT>";
  if (!line.starts_with(kOpen)) return;
  // The first '>' ends the tag, which holds as long as attribute values have theirs escaped; the
  // last closing tag ends the body.
  const std::size_t tag_end = line.find('>');
  const std::size_t close = line.rfind(kClose);
  if (tag_end == std::string_view::npos || close == std::string_view::npos || close < tag_end) return;
  const std::string_view tag = line.substr(0, tag_end);
  const std::string id = attribute_of(tag, "id");
  const std::string size = attribute_of(tag, "size");
  const std::string_view body = line.substr(tag_end + 1, close - tag_end - 1);
  // Only id and size together make an announcement; its body is passed on undecoded, just to check
  // that it is empty.
  if (!id.empty() && !size.empty()) {
    add_announcement(unescape_shown(attribute_of(tag, "from"), false), std::stoll(id), std::stoull(size), body);
    return;
  }
  // A poll line carries its message whole, hence offset 0: a second line with the same id is a
  // fault unless no bytes were shown before. An event is one line, so its line feeds come as
  // "<br>".
  add_part(unescape_shown(attribute_of(tag, "from"), false), unescape_shown(body, true), !id.empty(),
           id.empty() ? 0 : std::stoll(id), 0, false);
}

void ShownMessages::add_poll_output(std::string_view out) {
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    add_poll_line(out.substr(0, nl));
    // A last line without a line feed has been read by now.
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
}

void ShownMessages::add_hook_context(std::string_view context) {
  constexpr std::string_view kOpen = "<yav_message ";
  constexpr std::string_view kClose = "</yav_message>";
  // The space that ends kOpen keeps the enclosing <yav_messages> tag from matching.
  for (std::size_t at = context.find(kOpen); at != std::string_view::npos; at = context.find(kOpen, at)) {
    const std::size_t tag_end = context.find('>', at);
    const std::size_t close = context.find(kClose, tag_end);
    // A missing '>' ends up here too, as a search from npos finds nothing. The messages before the
    // cut are kept.
    if (tag_end == std::string_view::npos || close == std::string_view::npos) {
      faults_.push_back("a message of a block has no end (the block was cut)");
      return;
    }
    const std::string_view tag = context.substr(at, tag_end - at);
    const std::string id = attribute_of(tag, "id");
    const std::string offset = attribute_of(tag, "offset");
    // Blocks span lines, so "<br>" is left as text here. A missing offset means the part begins
    // its message.
    add_part(unescape_shown(attribute_of(tag, "from"), false),
             unescape_shown(context.substr(tag_end + 1, close - tag_end - 1), false), !id.empty(),
             id.empty() ? 0 : std::stoll(id), offset.empty() ? 0 : std::stoull(offset), true);
    at = close + kClose.size();
  }
}

}  // namespace test_support
