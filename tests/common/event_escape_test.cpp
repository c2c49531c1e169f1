/*
 * Checks the functions that make text fit for event attributes, event bodies, terminal display and
 * quoted literals. Each test is a table of inputs and exact outputs, and SCOPED_TRACE names the
 * row that failed. The body functions differ mainly in how they treat a carriage return, so a
 * change to one should be held against the table of the other.
 */
#include "common/event_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using common::event_escape::event_attr_escape;
using common::event_escape::event_body_escape;

TEST(EventEscape, AttributeTable) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Escaping knows nothing of entities already in the text: "&lt;" becomes "&amp;lt;". Applying it
  // twice therefore changes the text again, so it has to happen exactly once on the way out.
  const Row rows[] = {
      {"ampersand", "a&b", "a&amp;b"},
      {"existing entity escaped again", "weird&from<x>&lt;", "weird&amp;from&lt;x&gt;&amp;lt;"},
      {"quote", "say \"hi\"", "say &quot;hi&quot;"},
      {"apostrophe and newlines pass", "it's\r\nok", "it's\r\nok"},
      {"empty", "", ""},
      {"utf-8 untouched", "caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(event_attr_escape(row.in), row.out);
  }
}

TEST(EventEscape, BodyTable) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Only the line feed becomes <br>, so "a\r\nb" keeps its carriage return. A <br> typed by the
  // sender comes out as "&lt;br&gt;" and cannot be taken for a real line break.
  const Row rows[] = {
      {"line feed", "a\nb", "a<br>b"},
      {"no raw close tag survives", "a&b<c>d\"e\nf</EVENT>", "a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;"},
      {"carriage return kept", "a\r\nb", "a\r<br>b"},
      {"trailing newlines", "x\n\n", "x<br><br>"},
      {"literal br is escaped", "<br>", "&lt;br&gt;"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(event_body_escape(row.in), row.out);
    EXPECT_EQ(event_body_escape(row.in).find('\n'), std::string::npos);
  }
}

TEST(EventEscape, EnvelopeBodiesTurnEveryLineBreakIntoOneBr) {
  using common::event_escape::envelope_body_escape;
  using common::event_escape::line_breaks_to_br;
  struct Row {
    const char* name;
    std::string in;
    std::string breaks;
    std::string body;
  };
  // CR LF is one break, but LF CR is two: the LF ends one line, and the CR that follows has no LF
  // after it and ends another. The breaks column leaves markup alone; the body column escapes it
  // as well.
  const Row rows[] = {
      {"line feed", "a\nb", "a<br>b", "a<br>b"},
      {"CR LF", "a\r\nb", "a<br>b", "a<br>b"},
      {"lone CR", "a\rb", "a<br>b", "a<br>b"},
      {"LF CR is two breaks", "a\n\rb", "a<br><br>b", "a<br><br>b"},
      {"trailing CR", "x\r", "x<br>", "x<br>"},
      {"markup kept or escaped", "<b>&\"", "<b>&\"", "&lt;b&gt;&amp;&quot;"},
      {"empty", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(line_breaks_to_br(row.in), row.breaks);
    EXPECT_EQ(envelope_body_escape(row.in), row.body);
  }
}

// The edges of each range that is shown as an escape.
TEST(EventEscape, VisibleControlsShowEachControlRangeToItsEdges) {
  using common::event_escape::visible_controls;
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"NUL", std::string(1, '\0'), "\\x00"},
      {"U+001F", "\x1f", "\\x1f"},
      {"space stays", " ", " "},
      {"tilde stays", "~", "~"},
      {"DEL", "\x7f", "\\x7f"},
      {"U+0080, the first C1 control", "\xC2\x80", "\\u0080"},
      {"U+009F, the last C1 control", "\xC2\x9F", "\\u009f"},
      {"U+00A0 stays", "\xC2\xA0", "\xC2\xA0"},
      {"line feed and tab stay", "\n\t", "\n\t"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(visible_controls(row.in), row.out);
  }
}

TEST(QuoteLiteral, EscapesWhatWouldNotShowAsItself) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {std::string("a\nb\rc\td\0e", 9), "\"a\\nb\\rc\\td\\0e\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
      {"\xe2\x9c\x93 done", "\"\xe2\x9c\x93 done\""},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(want);
    EXPECT_EQ(common::event_escape::quote_literal(text), want);
  }
}

}  // namespace
