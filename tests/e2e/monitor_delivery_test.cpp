// The reading of a recorded host request that the real-host Monitor tests rely on: a message
// announced by the poll, or cut by it, and carried on by the hooks is put together; a repeated, a
// missing or a cut part shows.
#include "support/monitor_delivery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace md = test_support::monitor_delivery;

// The host's escaping of an event line.
std::string host_escape(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

std::string notification(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + host_escape(line);
  return "<task-notification>\n<task-id>b1</task-id>\n<summary>Monitor event: \"kdt event\"</summary>\n<event>" + joined +
         "</event>\n</task-notification>";
}

nlohmann::json request(const std::vector<std::string>& texts) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& text : texts)
    messages.push_back({{"role", "user"}, {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}});
  return {{"messages", messages}};
}

const std::string kShort = "short one: <a & \"b\">";
const std::string kLong = "long one, line 1 <&>\nline 2 caf\xC3\xA9\nline 3 END";

// The poll's line of the long one's first 20 bytes, then the hooks' pieces of the rest. No poll
// prints such a cut head any more (a message too long for its line is announced without a byte,
// below); the reader keeps the form only to catch its return: a poll that printed one again would
// have its bytes counted with the hooks' pieces, so a repeat or a gap would show.
const std::string kWholeLine = R"(<EVENT type="msg" from="bob">short one: &lt;a &amp; &quot;b&quot;&gt;</EVENT>)";
const std::string kHeadLine =
    R"(<EVENT type="msg" from="bob" id="7" left="24">long one, line 1 &lt;&amp;&gt;</EVENT> [24 more bytes follow])";
const std::string kPiece1Block = "PreToolUse:Bash hook additional context: <yav_messages>\n"
                                 R"(<yav_message from="bob" priority="high" id="7" offset="20" left="11">)"
                                 "\nline 2 caf\xC3\xA9</yav_message>\n</yav_messages>\n\n";
const std::string kPiece2Block = "<yav_messages>\n"
                                 R"(<yav_message from="bob" priority="high" id="7" offset="33" left="0">)"
                                 "\nline 3 END</yav_message>\n</yav_messages>";

TEST(MonitorDelivery, AMessageCutByThePollIsPutTogetherFromItsLineAndTheHookPieces) {
  auto seen = md::read_request(request({notification({kWholeLine, kHeadLine}), kPiece1Block, kPiece2Block}), "bob");
  EXPECT_EQ(seen.event_lines, 2u);
  EXPECT_TRUE(seen.cut_lines.empty());
  EXPECT_TRUE(seen.other_lines.empty());
  ASSERT_EQ(seen.parts.size(), 4u);
  EXPECT_EQ(seen.parts[1].notice, " [24 more bytes follow]");
  auto delivery = md::check(seen, {kShort, kLong});
  EXPECT_TRUE(delivery.strays.empty()) << delivery.strays.front();
  for (const auto& m : delivery.messages) EXPECT_TRUE(m.faults.empty()) << m.faults.front();
  EXPECT_EQ(delivery.messages[1].bytes, kLong.size());
}

TEST(MonitorDelivery, RepeatedMissingAndCutPartsShow) {
  struct Row {
    const char* name;
    std::vector<std::string> texts;
    std::string fault;  // a piece of the long one's first fault
  } rows[] = {
      {"a poll repeats the message from its start after the hooks began",
       {notification({kHeadLine}), kPiece1Block, notification({kHeadLine}), kPiece2Block},
       "a monitor line of bytes 0..20 came when 33 bytes had come (again)"},
      {"a piece is missing", {notification({kHeadLine}), kPiece2Block}, "with a gap before it"},
      {"the head says more follows than does",
       {notification({R"(<EVENT type="msg" from="bob" id="7" left="99">long one, line 1 &lt;&amp;&gt;</EVENT>)"}),
        kPiece1Block, kPiece2Block},
       "says 99 bytes follow, 24 do"},
      {"the host cut the line", {notification({kHeadLine.substr(0, 30) + "...(truncated)"})}, "0 of its 44 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto seen = md::read_request(request(row.texts), "bob");
    auto delivery = md::check(seen, {kShort, kLong});
    ASSERT_FALSE(delivery.messages[1].faults.empty());
    EXPECT_NE(delivery.messages[1].faults.front().find(row.fault), std::string::npos) << delivery.messages[1].faults.front();
  }
  auto cut = md::read_request(request({notification({kHeadLine.substr(0, 30) + "...(truncated)"})}), "bob");
  EXPECT_EQ(cut.cut_lines.size(), 1u);
  // Lines that came together, cut as one after the first.
  auto joined = md::read_request(request({notification({kWholeLine, kHeadLine.substr(0, 30), "...(truncated)"})}), "bob");
  EXPECT_EQ(joined.event_lines, 2u);
  EXPECT_EQ(joined.cut_lines, std::vector<std::string>{kHeadLine.substr(0, 30) + "...(truncated)"});
  EXPECT_TRUE(joined.other_lines.empty());
  auto other = md::read_request(request({notification({"[2 events suppressed]"})}), "bob");
  EXPECT_EQ(other.other_lines, std::vector<std::string>{"[2 events suppressed]"});
}

// A message too long for a line: the line announces it without a byte, and the hooks give it
// from its first byte. The host may hand the model the pieces before the line.
const std::string kAnnounce =
    R"(<EVENT type="msg" from="bob" id="7" size="44"></EVENT> [yav message 7 is too long for this line])";
const std::string kFirstBlock = "<yav_messages>\n"
                                R"(<yav_message from="bob" priority="high" id="7" offset="0" left="24">)"
                                "long one, line 1 &lt;&amp;&gt;</yav_message>\n</yav_messages>";

TEST(MonitorDelivery, AnAnnouncedMessageComesWholeFromThePiecesWhereverTheLineStands) {
  const std::vector<std::vector<std::string>> orders = {
      {notification({kWholeLine, kAnnounce}), kFirstBlock, kPiece1Block, kPiece2Block},
      {notification({kWholeLine}), kFirstBlock, kPiece1Block, notification({kAnnounce}), kPiece2Block},
      {notification({kWholeLine}), kFirstBlock, kPiece1Block, kPiece2Block, notification({kAnnounce})},
  };
  // Short enough for one block, it comes whole there, without its id.
  const std::string whole = "<yav_messages>\n<yav_message from=\"bob\" priority=\"high\">"
                            "long one, line 1 &lt;&amp;&gt;\nline 2 caf\xC3\xA9\nline 3 END</yav_message>\n</yav_messages>";
  const std::vector<std::vector<std::string>> whole_orders = {
      {notification({kWholeLine, kAnnounce}), whole},
      {notification({kWholeLine}), whole, notification({kAnnounce})},
  };
  std::vector<std::vector<std::string>> all = orders;
  all.insert(all.end(), whole_orders.begin(), whole_orders.end());
  for (const auto& texts : all) {
    auto seen = md::read_request(request(texts), "bob");
    EXPECT_TRUE(seen.other_lines.empty());
    auto delivery = md::check(seen, {kShort, kLong});
    EXPECT_TRUE(delivery.strays.empty()) << delivery.strays.front();
    for (const auto& m : delivery.messages) EXPECT_TRUE(m.faults.empty()) << m.faults.front();
    EXPECT_EQ(delivery.messages[1].bytes, kLong.size());
    EXPECT_EQ(delivery.messages[1].announced, 1u);
  }
}

TEST(MonitorDelivery, AnAnnouncementThatCarriesBytesOrMisstatesTheSizeShows) {
  struct Row {
    const char* name;
    std::vector<std::string> texts;
    std::string fault;
  } rows[] = {
      {"the announcement says another size",
       {notification({R"(<EVENT type="msg" from="bob" id="7" size="45"></EVENT>)"}), kFirstBlock, kPiece1Block,
        kPiece2Block},
       "says 45 bytes, it has 44"},
      {"the announcement carries the head",
       {notification({R"(<EVENT type="msg" from="bob" id="7" size="44">long one</EVENT>)"}), kFirstBlock, kPiece1Block,
        kPiece2Block},
       "its announcement carries bytes"},
      {"the head came in a line as well",
       {notification({kHeadLine, kAnnounce}), kPiece1Block, kPiece2Block},
       "announced, yet bytes of it came in a monitor line"},
      {"the pieces do not start at its first byte",
       {notification({kAnnounce}), kPiece1Block, kPiece2Block},
       "with a gap before it"},
      {"a piece came twice", {notification({kAnnounce}), kFirstBlock, kFirstBlock, kPiece1Block, kPiece2Block}, "(again)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto delivery = md::check(md::read_request(request(row.texts), "bob"), {kShort, kLong});
    ASSERT_FALSE(delivery.messages[1].faults.empty());
    bool found = false;
    for (const auto& fault : delivery.messages[1].faults) found = found || fault.find(row.fault) != std::string::npos;
    EXPECT_TRUE(found) << delivery.messages[1].faults.front();
  }
  // An announcement whose message no piece carries is no piece of anything sent.
  auto lost = md::check(md::read_request(request({notification({kAnnounce})}), "bob"), {kShort, kLong});
  ASSERT_EQ(lost.strays.size(), 1u);
  EXPECT_NE(lost.strays[0].find("announces message 7"), std::string::npos) << lost.strays[0];
}

TEST(MonitorDelivery, TheHostsExpiryNoticesAreNoMessageLines) {
  auto seen = md::read_request(
      request({notification({"[Monitor expired after 1s with no events delivered. Re-arm it if you still need the watch "
                             "\xE2\x80\x94 and widen the filter if silence was unexpected.]"}),
               notification({"[Monitor expired after 2m with 4 events delivered. Re-arm it if you still need the watch.]"})}),
      "bob");
  EXPECT_EQ(seen.expiry_lines.size(), 2u);
  EXPECT_TRUE(seen.other_lines.empty());
}

}  // namespace
