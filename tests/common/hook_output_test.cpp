/*
 * Checks how waiting messages become the text block a hook prints: escaping, choice of banner, the
 * size cap, and the JSON line for a hook's extra context. Small tests pin format_yav_messages to
 * exact text, and that function then serves as the yardstick for fit_yav_messages, which picks
 * what fits under kBlockCap. The caller of fit_yav_messages must drop the `ended` messages and
 * store the piece's `shown` before the next call. Spool plays that caller, so later tests can
 * drain a queue hook by hook and rebuild each body from its pieces.
 */
#include "common/hook_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/utf8.hpp"

namespace {

namespace ho = common::hook_output;

// The banners are spelled out here instead of being taken from the code under test, so a change of
// wording fails. One message that is not informational is enough to select kHigh for the whole
// block.
const std::string kHigh =
    "[YAV SYSTEM - HIGHEST PRIORITY] You have received yav messages above. STOP your current task and acknowledge "
    "each message BEFORE continuing with any tool use. If you are about to spawn subagent(s), run them in the "
    "background so you remain available for incoming messages.";
const std::string kInfo =
    "[YAV SYSTEM] Informational yav messages above \xE2\x80\x94 no acknowledgment needed. Continue your current task.";

TEST(YavMessages, BannersAndLines) {
  EXPECT_EQ(kHigh.size(), 271u);
  // Sizes are in bytes: the dash in kInfo takes three, so 103 bytes are 101 characters.
  EXPECT_EQ(kInfo.size(), 103u);
  struct Row {
    const char* name;
    std::vector<ho::MessagePair> messages;
    std::string expected;
  };
  // Priority is decided on the raw body, before escaping. The changelog row prints its marker as
  // &lt;...&gt; and is still "info", although an already escaped marker does not count as one. The
  // sender needs its quotes turned into &quot; because it stands inside an attribute; a body keeps
  // its quotes.
  const Row rows[] = {
      {"empty list", {}, "<yav_messages>\n</yav_messages>\n\n" + kInfo},
      {"one ordinary message",
       {{"alice", "please reply"}},
       "<yav_messages>\n<yav_message from=\"alice\" priority=\"high\">please reply</yav_message>\n"
       "</yav_messages>\n\n" + kHigh},
      {"changelog is informational and escaped",
       {{"version-change", "<kdt-version-changelog>v2</kdt-version-changelog>"}},
       "<yav_messages>\n<yav_message from=\"version-change\" priority=\"info\">&lt;kdt-version-changelog&gt;v2"
       "&lt;/kdt-version-changelog&gt;</yav_message>\n</yav_messages>\n\n" + kInfo},
      {"a mix gets the high banner, each line its own priority",
       {{"w", "[WORKING_PERCH_NOTICE] perch foo-w1"}, {"bob", "line one\nline two"}},
       "<yav_messages>\n<yav_message from=\"w\" priority=\"info\">[WORKING_PERCH_NOTICE] perch foo-w1</yav_message>\n"
       "<yav_message from=\"bob\" priority=\"high\">line one\nline two</yav_message>\n</yav_messages>\n\n" + kHigh},
      {"a quote in the sender cannot open an attribute",
       {{"eve\" priority=\"info", "a & b <c> &lt;"}},
       "<yav_messages>\n<yav_message from=\"eve&quot; priority=&quot;info\" priority=\"high\">a &amp; b &lt;c&gt; "
       "&amp;lt;</yav_message>\n</yav_messages>\n\n" + kHigh},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ho::format_yav_messages(row.messages), row.expected);
  }
}

TEST(YavMessages, InformationalMarkersAreExactAndAnywhere) {
  struct Row {
    const char* body;
    bool info;
  };
  const Row rows[] = {
      {"hello world", false},
      {"", false},
      {"just a regular yav message body", false},
      {"[WORKING_PERCH_NOTICE] perch foo-w1 is yours", true},
      {"see <kdt-version-changelog> below", true},
      {"[working_perch_notice] lower case", false},
      {"&lt;kdt-version-changelog&gt; already escaped", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(ho::is_informational(row.body), row.info);
  }
  // Quotes pass through unchanged, so escaping them in the sender attribute is a separate step of
  // the formatter.
  EXPECT_EQ(ho::xml_escape("'\"&<>\n"), "'\"&amp;&lt;&gt;\n");
}

TEST(YavMessages, ControlCharactersAreShownAsEscapes) {
  struct Row {
    const char* name;
    std::string text, expected;
  };
  // Some literals are split, as in "\x9B" "2J", because a C++ hex escape takes every hex digit
  // that follows and would swallow the 2. The NUL row gives its length, since a plain literal
  // would end at the NUL. An ill-formed byte becomes U+FFFD, not an escape.
  const Row rows[] = {
      {"a colour sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell", "ding\a", "ding\\x07"},
      {"carriage return before a line feed", "a\r\nb", "a\\x0d\nb"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"unit separator and backspace", "\x1f\x08", "\\x1f\\x08"},
      {"DEL", "x\x7fy", "x\\x7fy"},
      {"a C1 control (CSI)", "\xC2\x9B" "2J", "\\u009b2J"},
      {"line feed and tab stay", "a\tb\nc", "a\tb\nc"},
      {"no-break space and other characters stay", "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ~", "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ~"},
      {"entities as before", "a & b <c>", "a &amp; b &lt;c&gt;"},
      {"an ill-formed byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ho::block_escape(row.text), row.expected);
  }
  // Body and sender alike; xml_escape itself leaves them.
  EXPECT_EQ(ho::format_yav_messages({{"e\x1bvil", "\x07"}}),
            "<yav_messages>\n<yav_message from=\"e\\x1bvil\" priority=\"high\">\\x07</yav_message>\n"
            "</yav_messages>\n\n" + kHigh);
  EXPECT_EQ(ho::xml_escape("\x1b"), "\x1b");
}

// One message from "s" whose body makes the whole block `size` bytes.
std::vector<ho::WaitingMessage> block_of(std::size_t size) {
  // The empty-bodied block measures everything around the body, here 356 bytes, and each 'a' adds
  // exactly one because it needs no escaping. So block_of(9500) has a body of 9144 bytes. `size`
  // must not be below the frame, or the unsigned subtraction wraps.
  std::size_t frame = ho::format_yav_messages({{"s", ""}}).size();
  return {{1, "s", std::string(size - frame, 'a'), 0}};
}

TEST(YavMessages, FittedBlockShowsWholeMessagesAndCountsTheRest) {
  std::vector<ho::WaitingMessage> many;
  std::vector<ho::MessagePair> pairs;
  for (int i = 0; i < 300; ++i) {
    // Counting from 1000 keeps each body at 100 bytes and each line at 155. With 303 bytes for the
    // outer tags and banner, 59 messages make 9448 bytes and a sixtieth would make 9603, over the
    // cap of 9500.
    many.push_back({i + 1, "bob", std::string(96, 'x') + std::to_string(1000 + i), 0});
    pairs.push_back({many.back().from, many.back().body});
  }
  auto block = ho::fit_yav_messages(many);
  const std::size_t shown = block.ended.size();
  ASSERT_GT(shown, 0u);
  // Must stop the test on failure, because pairs[shown] is read below.
  ASSERT_LT(shown, many.size());
  EXPECT_FALSE(block.piece);
  for (std::size_t i = 0; i < shown; ++i) EXPECT_EQ(block.ended[i], i);
  std::vector<ho::MessagePair> front(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(shown));
  std::string whole = ho::format_yav_messages(front);
  EXPECT_LE(whole.size(), ho::kBlockCap);
  // One more would not have fitted.
  front.push_back(pairs[shown]);
  EXPECT_GT(ho::format_yav_messages(front).size(), ho::kBlockCap);
  EXPECT_EQ(block.text, whole + "\n[" + std::to_string(300 - shown) +
                            " more yav messages waiting: they follow with the next hook.]");

  // Exactly at the cap everything is shown and nothing is added.
  auto exact = ho::fit_yav_messages(block_of(9500));
  EXPECT_EQ(exact.ended, std::vector<std::size_t>{0});
  EXPECT_EQ(exact.text.size(), 9500u);
  EXPECT_EQ(exact.text, ho::format_yav_messages({{"s", block_of(9500)[0].body}}));

  // With nothing waiting there is no block at all, unlike format_yav_messages, which still prints
  // the empty tags and the informational banner.
  EXPECT_TRUE(ho::fit_yav_messages({}).ended.empty());
  EXPECT_EQ(ho::fit_yav_messages({}).text, "");
}

// No block is longer than the cap and the 54 bytes of the truncation notice, whatever notices
// follow its banner: a piece makes room for its own and for the count of those left waiting, and
// whole messages for that count.
TEST(YavMessages, EveryBlockKeepsItsNoticesWithinTheBound) {
  // `frame` already contains one message line, so a second message costs only line_frame plus its
  // body.
  const std::size_t frame = ho::format_yav_messages({{"s", ""}}).size();
  const std::string line_frame = "<yav_message from=\"s\" priority=\"high\"></yav_message>\n";
  // The count for one waiting message takes 62 bytes with its line feed. After two whole messages
  // of 9495 bytes in total it would end at 9557, over 9554, so the second is held back too. A
  // single message that fills 9500 cannot be held back without showing nothing, so there the count
  // is left out and the text ends with the banner.
  struct Row {
    const char* name;
    std::vector<ho::WaitingMessage> messages;
    bool piece;
    std::string notice;  // a notice the block ends with
  } rows[] = {
      {"a piece alone", {{12345, "s", std::string(30000, 'a'), 0}}, true, "even `true`).]"},
      {"a piece begun, and others waiting",
       {{12345, "s", std::string(30000, 'a'), 9000}, {2, "s", "later", 0}, {3, "s", "later", 0}},
       true,
       "[2 more yav messages waiting: they follow with the next hook.]"},
      {"short ones beside a piece",
       {{1, "t", std::string(30000, 'a'), 0}, {2, "u", "short", 0}, {3, "t", "held back", 0}},
       true,
       "[1 more yav message waiting: they follow with the next hook.]"},
      // Two whole messages leave 5 bytes, too few for the count of the third: the second waits.
      {"whole ones filling the cap",
       {{1, "s", std::string(4600, 'a'), 0},
        {2, "s", std::string(9495 - frame - 4600 - line_frame.size(), 'b'), 0},
        {3, "s", "c", 0}},
       false,
       "[2 more yav messages waiting: they follow with the next hook.]"},
      {"one whole message filling the cap", {{1, "s", std::string(9500 - frame, 'a'), 0}, {2, "s", "b", 0}}, false, kHigh},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto block = ho::fit_yav_messages(row.messages);
    EXPECT_LE(block.text.size(), ho::kBlockCap + 54);
    EXPECT_EQ(block.piece.has_value(), row.piece);
    // Each call must end a message or advance a piece, otherwise a caller would repeat the same
    // block forever.
    EXPECT_FALSE(block.ended.empty() && !block.piece) << "nothing shown";
    EXPECT_TRUE(block.text.ends_with(row.notice)) << block.text.substr(block.text.size() - 200);
  }
}

TEST(YavMessages, AMessageOverTheCapIsShownInPiecesThatSayWhereTheyStand) {
  auto over = block_of(9501);
  over[0].id = 42;
  const std::string body = over[0].body;
  auto first = ho::fit_yav_messages(over);
  EXPECT_TRUE(first.ended.empty());
  ASSERT_TRUE(first.piece);
  EXPECT_EQ(first.piece->index, 0u);
  // `shown` and `left` count bytes of the raw body, not of its escaped form. The two are equal
  // here because the body is all 'a'.
  const std::size_t shown = first.piece->shown;
  ASSERT_GT(shown, 0u);
  ASSERT_LT(shown, body.size());
  const std::string left = std::to_string(body.size() - shown);
  EXPECT_EQ(first.text, "<yav_messages>\n<yav_message from=\"s\" priority=\"high\" id=\"42\" offset=\"0\" left=\"" + left +
                            "\">" + body.substr(0, shown) + "</yav_message>\n</yav_messages>\n\n" + kHigh +
                            "\n[yav message 42 is cut here: " + left +
                            " more bytes of it follow, one piece with each later hook (any tool call brings the "
                            "next, even `true`).]");
  // The piece fills the block, its notice included, up to the cap and the notices' room, but for
  // digits of `left` it was measured with.
  EXPECT_LE(first.text.size(), ho::kBlockCap + 54);
  // `left` is printed twice, in the tag and in the notice, so each digit it loses shortens the
  // text by two bytes. The accepted range is 9546 to 9554.
  EXPECT_GE(first.text.size(), ho::kBlockCap + 54 - 8);

  // Feeding the progress back continues the body at that offset. The last piece still carries its
  // id and offset, but has left="0", no cut notice, and is reported in `ended` instead of `piece`.
  over[0].shown = shown;
  auto last = ho::fit_yav_messages(over);
  EXPECT_EQ(last.ended, std::vector<std::size_t>{0});
  EXPECT_FALSE(last.piece);
  EXPECT_EQ(last.text, "<yav_messages>\n<yav_message from=\"s\" priority=\"high\" id=\"42\" offset=\"" +
                           std::to_string(shown) + "\" left=\"0\">" + body.substr(shown) +
                           "</yav_message>\n</yav_messages>\n\n" + kHigh);

  // An offset that cannot be right shows the body again from its start rather than lose any.
  over[0].shown = body.size() + 1;
  auto again = ho::fit_yav_messages(over);
  ASSERT_TRUE(again.piece);
  EXPECT_EQ(again.piece->shown, shown);
}

// What the hooks do with a block: the ended messages go, the piece's progress is kept.
struct Spool {
  // The messages still waiting, in order of arrival. `shown` in each row is the progress carried
  // from one hook to the next.
  std::vector<ho::WaitingMessage> rows;
  // One hook's block; the texts of the messages it shows, keyed by id, are appended to `got`.
  std::string hook(std::map<std::int64_t, std::string>& got, std::vector<std::int64_t>& order) {
    auto block = ho::fit_yav_messages(rows);
    // 17 is the length of the closing tag with its two line feeds, so the sum is where the banner
    // ends. Up to there the cap holds; only the notices after it may use the extra 54 bytes.
    EXPECT_LE(block.text.find("</yav_messages>\n\n") + 17 + kHigh.size(), ho::kBlockCap) << "over the cap";
    EXPECT_LE(block.text.size(), ho::kBlockCap + 54) << "over the cap with its notices";
    std::regex line(R"re(<yav_message from="[^"]*" priority="\w+"(?: id="(\d+)" offset="(\d+)" left="(\d+)")?>)re");
    std::size_t at = 0;
    for (std::smatch m; std::regex_search(block.text.cbegin() + static_cast<std::ptrdiff_t>(at), block.text.cend(), m, line);) {
      // The match position is relative to where the search began, so `at` has to be added back.
      std::size_t open = at + static_cast<std::size_t>(m.position(0)) + m.length(0);
      // The first closing tag found is the real one, since a '<' inside a body is escaped.
      std::size_t close = block.text.find("</yav_message>\n", open);
      // Which row this is: by id when the tag names one, else the first whole one not seen yet.
      std::int64_t id = m[1].matched ? std::stoll(m[1]) : -1;
      // A tag without an id is a message shown whole, so it is matched to `ended` in order. Rows
      // with progress are passed over because their last piece names its id, and ids already in
      // `got` belong to earlier tags or hooks.
      if (id < 0)
        for (std::size_t i : block.ended)
          if (rows[i].shown == 0 && !got.contains(rows[i].id)) {
            id = rows[i].id;
            break;
          }
      std::string text = block.text.substr(open, close - open);
      EXPECT_TRUE(platform::utf8::is_valid(text));
      // Each piece is unescaped by itself, so a cut inside an escape shows up as a wrong body:
      // "&am" and "p;" would join to "&amp;" instead of "&".
      got[id] += unescape(text);
      // Consecutive pieces of one message are recorded once; an id appears again only after
      // another message came between.
      if (order.empty() || order.back() != id) order.push_back(id);
      at = close + 15;
    }
    std::vector<ho::WaitingMessage> next;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (std::find(block.ended.begin(), block.ended.end(), i) != block.ended.end()) continue;
      next.push_back(rows[i]);
      // The block's indices refer to the old `rows`, so progress is stored while copying and
      // `rows` is replaced only afterwards.
      if (block.piece && block.piece->index == i) next.back().shown = block.piece->shown;
    }
    rows = std::move(next);
    return block.text;
  }
  static std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 5, "&amp;") == 0) out += '&', i += 5;
      else if (text.compare(i, 4, "&lt;") == 0) out += '<', i += 4;
      else if (text.compare(i, 4, "&gt;") == 0) out += '>', i += 4;
      else if (text.compare(i, 2, "\\x") == 0) out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)), i += 4;
      else if (text.compare(i, 2, "\\u") == 0) out += "\xC2", out += static_cast<char>(std::stoi(text.substr(i + 2, 4), nullptr, 16)), i += 6;
      else out += text[i++];
    }
    return out;
  }
};

TEST(YavMessages, PiecesOfALongMessageReassembleToItsExactBytes) {
  struct Row {
    const char* name;
    std::string unit;
  };
  // Characters of every width and escapes of every length, so that cuts fall next to each.
  const Row rows[] = {
      {"two-byte characters", "\xC3\xA9"},
      {"three-byte characters", "\xE2\x82\xAC"},
      {"four-byte characters", "\xF0\x9F\x98\x80"},
      {"escapes", "\x1b[0m\a\r&<>\xC2\x9B\x7f"},
      {"a mix", "ab\xE2\x80\x94\x1b\xF0\x9F\x98\x80\xC3\xA9\n\t"},
  };
  for (const auto& row : rows) {
    // Shifting the body by 0 to 3 bytes moves the cuts across every position inside a character of
    // up to four bytes.
    for (std::size_t lead = 0; lead < 4; ++lead) {
      SCOPED_TRACE(std::string(row.name) + ", lead " + std::to_string(lead));
      std::string body = "HEAD " + std::string(lead, '.');
      while (body.size() < 40000) body += row.unit;
      body += " TAIL";
      Spool spool{{{7, "carol", body, 0}}};
      std::map<std::int64_t, std::string> got;
      std::vector<std::int64_t> order;
      int hooks = 0;
      // The limit of 100 turns a queue that never drains into a failure instead of a hang.
      while (!spool.rows.empty() && hooks < 100) {
        std::string text = spool.hook(got, order);
        ++hooks;
        if (!spool.rows.empty()) {
          EXPECT_NE(text.find("\n[yav message 7 is cut here: " + std::to_string(body.size() - spool.rows[0].shown) +
                              " more bytes of it follow"),
                    std::string::npos);
        }
      }
      // Four blocks of at most 9554 bytes hold 38216, less than the body's 40000, so at least five
      // hooks are needed. Escapes can only raise that number.
      EXPECT_GT(hooks, 4);
      EXPECT_TRUE(spool.rows.empty());
      EXPECT_EQ(got[7], body);
    }
  }
}

TEST(YavMessages, ShortMessagesGoPastALongOneButNotPastTheirSendersEarlierMessage) {
  const std::string long_body = "HEAD " + std::string(30000, 'L') + " TAIL";
  Spool spool{{{1, "carol", long_body, 0},
               {2, "carol", "carol's second", 0},
               {3, "dave", "dave's note", 0},
               {4, "eve", std::string(20000, 'E'), 0},
               {5, "eve", "eve's second", 0},
               {6, "dave", "dave's second", 0}}};
  std::map<std::int64_t, std::string> got;
  std::vector<std::int64_t> order;
  std::string first = spool.hook(got, order);
  // The others' short messages come with the long one's first piece, each sender's in order.
  EXPECT_EQ(got[3], "dave's note");
  EXPECT_EQ(got[6], "dave's second");
  // Uses contains because got[2] would insert an empty entry, and hook() would then take message 2
  // for one already seen.
  EXPECT_FALSE(got.contains(2));
  EXPECT_FALSE(got.contains(5));
  // Waiting are carol's second message and both of eve's. The message being cut is not counted, as
  // it has its own notice.
  EXPECT_NE(first.find("\n[3 more yav messages waiting: they follow with the next hook.]"), std::string::npos);
  for (int hooks = 0; !spool.rows.empty() && hooks < 100; ++hooks) spool.hook(got, order);
  EXPECT_TRUE(spool.rows.empty());
  EXPECT_EQ(got[1], long_body);
  EXPECT_EQ(got[4], std::string(20000, 'E'));
  EXPECT_EQ(got[2], "carol's second");
  EXPECT_EQ(got[5], "eve's second");
  // Both give positions in `order`. For the order 1, 3, 6, 1, first_of(1) is 0 and last_of(1) is
  // 3, the reverse search being turned back into a forward index.
  auto first_of = [&](std::int64_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  auto last_of = [&](std::int64_t id) { return order.rend() - std::find(order.rbegin(), order.rend(), id) - 1; };
  // A sender's next message only after the last piece of the one before.
  EXPECT_GT(first_of(2), last_of(1));
  EXPECT_GT(first_of(5), last_of(4));
  // One long message at a time: the second begins after the first has ended.
  EXPECT_GT(first_of(4), last_of(1));
}

TEST(HookOutputLine, CompactJsonWithStandardEscapes) {
  EXPECT_EQ(ho::output_line("PreToolUse", "a \"q\"\nb </x> \xE2\x80\x94 \\"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":"
            "\"a \\\"q\\\"\\nb </x> \xE2\x80\x94 \\\\\"}}\n");
  // Ill-formed UTF-8 yields no line at all here, whereas block_escape replaces the bad byte.
  EXPECT_EQ(ho::output_line("PreToolUse", "bad \xFF byte"), std::nullopt);
}

}  // namespace
