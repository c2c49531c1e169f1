/*
 * Works out from a recorded model request which bytes of the sent messages reached the model, and
 * whether they came once, in order and correctly labelled. read_request() walks the strings of the
 * request and collects parts from monitor events and hook blocks into a Seen, in the order they
 * stand there. check() then assigns each part to a sent body and notes faults on that body, or a
 * stray when no body fits. That order matters: check() counts the bytes of a body as a growing
 * prefix.
 */
#include "support/monitor_delivery.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/event_escape.hpp"

namespace test_support::monitor_delivery {

namespace {

using Table = std::vector<std::pair<std::string_view, std::string_view>>;

constexpr std::string_view kCutMark = "...(truncated)";
constexpr std::string_view kExpired = "[Monitor expired after";

// `text` with each escape of `table` replaced, in one pass.
std::string unescape(std::string_view text, const Table& table) {
  // Replaced text is not looked at again: "&amp;lt;" gives "&lt;", not "<", because the scan goes
  // on behind "&amp;" and copies "lt;" as it stands.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto hit = std::find_if(table.begin(), table.end(), [&](const auto& e) { return text.substr(i).starts_with(e.first); });
    if (hit == table.end()) {
      out += text[i++];
    } else {
      out += hit->second;
      i += hit->first.size();
    }
  }
  return out;
}


// The attributes of a tag, `name="value"` with one space before each, up to its `>`; nullopt
// when they are no such list. `at` ends past the `>`.
std::optional<std::vector<std::pair<std::string, std::string>>> read_attributes(std::string_view text, std::size_t& at) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starts at the space before a name: ` id="7" left="40">` gives the pairs id/7 and left/40.
  // Values are kept as written, with their escapes.
  while (at < text.size() && text[at] == ' ') {
    std::size_t eq = text.find("=\"", at);
    if (eq == std::string_view::npos) return std::nullopt;
    std::size_t close = text.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    out.emplace_back(std::string(text.substr(at + 1, eq - at - 1)), std::string(text.substr(eq + 2, close - eq - 2)));
    at = close + 1;
  }
  if (at >= text.size() || text[at] != '>') return std::nullopt;
  ++at;
  return out;
}

std::optional<std::uint64_t> number(const std::vector<std::pair<std::string, std::string>>& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key != name) continue;
    // Checked before std::stoull, which throws on an empty text and would accept a sign or stop
    // quietly at a trailing letter.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(value);
  }
  return std::nullopt;
}

// An attribute that is missing or no plain number leaves its field as it was, so check() can tell
// an absent `left`, `id` or `size` from a zero.
void set_numbers(Part& part, const std::vector<std::pair<std::string, std::string>>& attributes) {
  if (auto id = number(attributes, "id")) part.id = static_cast<std::int64_t>(*id);
  if (auto left = number(attributes, "left")) part.left = static_cast<std::size_t>(*left);
  if (auto offset = number(attributes, "offset")) part.offset = static_cast<std::size_t>(*offset);
  if (auto size = number(attributes, "size")) part.size = static_cast<std::size_t>(*size);
}

std::string shortened(std::string_view text) {
  if (text.size() <= 160) return std::string(text);
  return fmt::format("{} ... {} ({} bytes)", text.substr(0, 100), text.substr(text.size() - 40), text.size());
}

struct Reader {
  std::string event_open, hook_open;
  Seen seen;
  // Parts of one text with where they stand in it, put in order once the text is read.
  std::vector<std::pair<std::size_t, Part>> found;

  void read_line(const std::string& line, std::size_t at) {
    ++seen.event_lines;
    // Tested first: an event line that was cut goes to cut_lines even if its opening tag is whole,
    // and so adds no part and no bytes.
    if (line.ends_with(kCutMark)) {
      seen.cut_lines.push_back(line);
      return;
    }
    if (line.starts_with(kExpired)) {
      seen.expiry_lines.push_back(line);
      return;
    }
    if (!line.starts_with(event_open)) {
      seen.other_lines.push_back(line);
      return;
    }
    std::size_t pos = event_open.size();
    // event_open ends behind the closing quote of `from`, so a longer sender name that begins the
    // same does not match, and `pos` stands at the next attribute or at the `>`.
    auto attributes = read_attributes(line, pos);
    std::size_t end = line.find("</EVENT>", pos);
    if (!attributes || end == std::string::npos) {
      seen.other_lines.push_back(line);
      return;
    }
    Part part;
    part.via = Part::Via::Monitor;
    set_numbers(part, *attributes);
    // A monitor line is taken to start its message, whatever offset its tag gives.
    part.offset = 0;
    part.text = event_body_unescape(std::string_view(line).substr(pos, end - pos));
    // 8 is the length of "</EVENT>"; what follows the tag on the line is kept apart from the body.
    part.notice = line.substr(end + 8);
    found.emplace_back(at, std::move(part));
  }

  void read_events(std::string_view text) {
    for (std::size_t at = text.find("<event>"); at != std::string_view::npos; at = text.find("<event>", at + 1)) {
      std::size_t end = text.find("</event>", at);
      // Without a closing tag from here on, a later opening tag has none either, so the search can
      // stop.
      if (end == std::string_view::npos) break;
      // The outer of two layers of escapes, taken off before the text is split into lines.
      // read_line() takes the inner one off the body alone, so "&amp;lt;" becomes "&lt;" here and
      // "<" there.
      std::string joined = host_unescape(text.substr(at + 7, end - at - 7));
      std::vector<std::string> lines;
      std::size_t start = 0;
      for (std::size_t nl; (nl = joined.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(joined.substr(start, nl - start));
      lines.push_back(joined.substr(start));
      // Lines that came together and were cut as one end in a line of the mark alone: the line
      // before it is cut too.
      if (lines.size() > 1 && lines.back() == kCutMark) {
        lines.pop_back();
        lines.back() += kCutMark;
      }
      for (const auto& line : lines) read_line(line, at);
    }
  }

  void read_pieces(std::string_view text) {
    for (std::size_t at = text.find(hook_open); at != std::string_view::npos; at = text.find(hook_open, at + 1)) {
      std::size_t pos = at + hook_open.size();
      auto attributes = read_attributes(text, pos);
      std::size_t end = text.find("</yav_message>", pos);
      if (!attributes || end == std::string_view::npos) {
        // Goes on with the next piece, so each broken one is reported by itself.
        seen.open_pieces.push_back(shortened(text.substr(at)));
        continue;
      }
      Part part;
      part.via = Part::Via::Hook;
      set_numbers(part, *attributes);
      part.text = block_unescape(text.substr(pos, end - pos));
      found.emplace_back(at, std::move(part));
    }
  }

  void read_text(std::string_view text) {
    found.clear();
    read_events(text);
    read_pieces(text);
    // Events and pieces were gathered in two passes, so their positions put them back into reading
    // order. Lines of one event share a position, and the stable sort keeps them as they came.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, part] : found) seen.parts.push_back(std::move(part));
  }

  void walk(const nlohmann::json& value) {
    if (value.is_string()) read_text(value.get_ref<const std::string&>());
    else if (value.is_array() || value.is_object())
      for (const auto& item : value) walk(item);
  }
};

}  // namespace

Seen read_request(const nlohmann::json& request, std::string_view from) {
  Reader reader;
  reader.event_open = fmt::format("<EVENT type=\"msg\" from=\"{}\"", common::event_escape::event_attr_escape(from));
  reader.hook_open = fmt::format("<yav_message from=\"{}\"", common::event_escape::event_attr_escape(from));
  // A request that is no object or has no messages gives an empty Seen.
  if (request.is_object() && request.contains("messages")) reader.walk(request["messages"]);
  return std::move(reader.seen);
}

// Takes two passes. The first places the parts that carry bytes and learns each body's id and way
// of arrival; the second needs these to match announcements, which may stand before the pieces
// they announce.
Delivery check(const Seen& seen, const std::vector<std::string>& sent) {
  Delivery out;
  out.messages.resize(sent.size());
  std::vector<std::optional<std::int64_t>> ids(sent.size());
  std::vector<bool> in_line(sent.size(), false), whole_in_block(sent.size(), false);
  std::vector<const Part*> announcements;
  std::map<std::int64_t, std::size_t> announced_as;  // an announcement's id, the body it went with
  for (const Part& part : seen.parts) {
    if (part.size) {
      announcements.push_back(&part);
      continue;
    }
    if (part.text.empty()) continue;  // carries no byte
    auto fits = [&](std::size_t i) {
      // The offset is checked first so that the subtraction cannot wrap: for a body of 10 bytes,
      // offset 8 leaves 2, and a text of 3 does not fit.
      return part.offset <= sent[i].size() && sent[i].size() - part.offset >= part.text.size() &&
             sent[i].compare(part.offset, part.text.size(), part.text) == 0;
    };
    std::optional<std::size_t> owner;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (!fits(i)) continue;
      // The first body that fits is a fallback; one that this part continues wins. With "hi" sent
      // twice, the first "hi" goes to body 0 and the second to body 1, which still has 0 bytes. A
      // third continues neither, falls to body 0 and is reported as a repeat.
      if (!owner || out.messages[i].bytes == part.offset) owner = i;
      if (out.messages[i].bytes == part.offset) break;
    }
    const char* via = part.via == Part::Via::Monitor ? "monitor line" : "hook piece";
    if (!owner) {
      out.strays.push_back(fmt::format("a {} at offset {} is no piece of a sent message: {}", via, part.offset,
                                       shortened(part.text)));
      continue;
    }
    Reached& reached = out.messages[*owner];
    const std::string& body = sent[*owner];
    // For a body of 100 bytes, a part of 30 at offset 40 ends at 70 and has 30 after it, which its
    // `left` must say.
    const std::size_t after = body.size() - part.offset - part.text.size();
    const std::size_t end = part.offset + part.text.size();
    if (part.via == Part::Via::Monitor) in_line[*owner] = true;
    else if (!part.id && part.offset == 0 && part.text.size() == body.size()) whole_in_block[*owner] = true;
    // With 60 bytes come, a part of bytes 40..70 is a fault but still raises the count to 70. One
    // of bytes 80..100 leaves it at 60, so the gap also shows in the final count.
    if (part.offset != reached.bytes) {
      reached.faults.push_back(fmt::format("a {} of bytes {}..{} came when {} bytes had come ({})", via, part.offset,
                                           end, reached.bytes,
                                           part.offset < reached.bytes ? "again" : "with a gap before it"));
    }
    // What a repeated part brings past the bytes already come still follows them in order.
    if (part.offset <= reached.bytes) reached.bytes = std::max(reached.bytes, end);
    // A part without `left` says that it ends the message.
    if (part.left.value_or(0) != after) {
      reached.faults.push_back(
          fmt::format("a {} at offset {} says {} bytes follow, {} do", via, part.offset, part.left.value_or(0), after));
    }
    if (part.id) {
      if (!ids[*owner]) ids[*owner] = part.id;
      else if (*ids[*owner] != *part.id)
        reached.faults.push_back(fmt::format("a {} names id {}, an earlier part {}", via, *part.id, *ids[*owner]));
    }
  }
  for (const Part* a : announcements) {
    std::optional<std::size_t> owner;
    // The test of a->id matters: two empty optionals compare equal, and an announcement without id
    // would match a body without one.
    for (std::size_t i = 0; i < sent.size() && !owner; ++i)
      if (a->id && ids[i] == a->id) owner = i;
    // A message that fits a block comes whole, without its id.
    if (auto known = a->id ? announced_as.find(*a->id) : announced_as.end(); !owner && known != announced_as.end())
      owner = known->second;
    // Matches by size where no id can help. A body already announced is passed over, so two whole
    // messages of 500 bytes each get their own announcement.
    for (std::size_t i = 0; i < sent.size() && !owner; ++i)
      if (!ids[i] && whole_in_block[i] && out.messages[i].announced == 0 && sent[i].size() == *a->size) owner = i;
    // Remembered so that a repeat of this announcement finds the same body again and not the next
    // one of equal size.
    if (owner && a->id) announced_as.emplace(*a->id, *owner);
    if (!owner) {
      out.strays.push_back(fmt::format("a line announces message {} of {} bytes, which no piece carries",
                                       a->id ? fmt::to_string(*a->id) : "without id", *a->size));
      continue;
    }
    Reached& reached = out.messages[*owner];
    ++reached.announced;
    if (!a->text.empty())
      reached.faults.push_back(fmt::format("its announcement carries bytes: {}", shortened(a->text)));
    if (*a->size != sent[*owner].size())
      reached.faults.push_back(fmt::format("its announcement says {} bytes, it has {}", *a->size, sent[*owner].size()));
    // Limited to the first announcement, so that repeats do not add the same fault again.
    if (in_line[*owner] && reached.announced == 1)
      reached.faults.push_back("it is announced, yet bytes of it came in a monitor line");
  }
  // An empty body passes with 0 of 0 bytes, though no part can show that it came.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (out.messages[i].bytes != sent[i].size())
      out.messages[i].faults.push_back(
          fmt::format("{} of its {} bytes reached the model", out.messages[i].bytes, sent[i].size()));
  }
  return out;
}

std::string host_unescape(std::string_view text) {
  static const Table table = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}};
  return unescape(text, table);
}

// Here "<br>" stands for a line end, while an escaped "&lt;br&gt;" comes out as the text "<br>",
// since the result is not scanned again.
std::string event_body_unescape(std::string_view text) {
  static const Table table = {{"<br>", "\n"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}};
  return unescape(text, table);
}

std::string block_unescape(std::string_view text) {
  static const Table table = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  return unescape(text, table);
}

}  // namespace test_support::monitor_delivery
