#include <gtest/gtest.h>

#include <string>

#include "yav/monitor_line.hpp"

namespace {

using namespace yav::monitor_line;

TEST(MonitorLine, WidthCountsWhatTheHostShows) {
  struct Row {
    const char* name;
    std::string line;
    std::size_t width;
  } rows[] = {
      {"plain", "abc", 3},
      {"entities", "&<>\"'", 5 + 4 + 4 + 6 + 5},
      {"two-byte", "\xC3\xA9", 1},
      {"astral", "\xF0\x9F\x98\x80", 2},
      {"ill-formed byte", "\xFF", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(monitor_width(row.line), row.width);
  }
}

TEST(MonitorLine, ACutLineFitsAndHoldsAHeadOfWholeCharacters) {
  const std::string from(64, 'f');
  struct Row {
    const char* name;
    std::string body;
  } rows[] = {
      {"ascii", std::string(5000, 'a')},
      {"escaped", std::string(3000, '<')},
      {"line breaks", std::string(2000, '\n')},
      {"CR LF pairs", [] { std::string s; for (int i = 0; i < 500; ++i) s += "x\r\n"; return s; }()},
      {"multi-byte", [] { std::string s; for (int i = 0; i < 900; ++i) s += "\xE2\x80\x94\xF0\x9F\x98\x80"; return s; }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cut c = cut(from, row.body, 123456789);
    EXPECT_TRUE(fits(c.line)) << monitor_width(c.line);
    EXPECT_GT(c.shown, 0u);
    ASSERT_LT(c.shown, row.body.size());
    // The head ends between characters, and never between a CR and its LF.
    const auto next = static_cast<unsigned char>(row.body[c.shown]);
    EXPECT_NE(next & 0xC0, 0x80);
    EXPECT_FALSE(row.body[c.shown - 1] == '\r' && row.body[c.shown] == '\n');
    const std::string left = "left=\"" + std::to_string(row.body.size() - c.shown) + "\"";
    EXPECT_NE(c.line.find(left), std::string::npos) << c.line;
    EXPECT_NE(c.line.find(std::to_string(row.body.size() - c.shown) + " more bytes"), std::string::npos);
  }
}

}  // namespace
