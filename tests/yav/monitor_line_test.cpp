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

TEST(MonitorLine, AnAnnouncementNamesTheMessageWithNoByteOfItAndFitsWhateverTheSender) {
  struct Row {
    const char* name;
    std::string from;
    std::string shown_from;
  } rows[] = {
      {"a valid id", std::string(64, 'f'), std::string(64, 'f')},
      {"anonymous", "", ""},
      {"escaped characters", "a\"<b>&", "a&quot;&lt;b&gt;&amp;"},
      {"a control", "a\rb", "a\\x0db"},
      {"260 letters", std::string(260, 'n'), std::string(95, 'n') + "\xE2\x80\xA6"},
      {"400 quotes", std::string(400, '"'), [] { std::string s; for (int i = 0; i < 9; ++i) s += "&quot;"; return s + "\xE2\x80\xA6"; }()},
      {"astral characters", [] { std::string s; for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x98\x80"; return s; }(),
       [] { std::string s; for (int i = 0; i < 47; ++i) s += "\xF0\x9F\x98\x80"; return s + "\xE2\x80\xA6"; }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = announcement(row.from, 123456789, 104857600);
    EXPECT_TRUE(fits(line)) << monitor_width(line);
    EXPECT_TRUE(line.starts_with("<EVENT type=\"msg\" from=\"" + row.shown_from +
                                 "\" id=\"123456789\" size=\"104857600\"></EVENT> [yav message 123456789 is too long"))
        << line;
    EXPECT_NE(line.find("pieces marked id=\"123456789\" from its first byte"), std::string::npos) << line;
  }
}

TEST(MonitorLine, ControlsShowAsTheHooksShowThem) {
  struct Row {
    const char* name;
    std::string raw;
    std::string shown;
  } rows[] = {
      {"carriage return", "a\rb", "a\\x0db"},
      {"escape and NUL", std::string("\x1b[2J\0z", 6), "\\x1b[2J\\x00z"},
      {"DEL", "\x7f", "\\x7f"},
      {"C1 control", "\xC2\x85", "\\u0085"},
      {"a stray byte", "a\xFFz", "a\xEF\xBF\xBDz"},
      {"tab and text stay", "a\tb \xC3\xA9 \xE2\x80\xA8", "a\tb \xC3\xA9 \xE2\x80\xA8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shown(row.raw), row.shown);
  }
}

}  // namespace
