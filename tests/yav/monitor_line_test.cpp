/*
 * Checks how one event line is measured, shortened and made printable for a host that cuts lines
 * by UTF-16 units. The width rows fix the unit of measure, and the limit rows then place the edge
 * at 480 units. The announcement test builds on both: whatever the sender's name, the finished
 * line must still fit. Expected values are written out by hand or built with repeat(), so a change
 * in counting, escaping or cutting shows up as a failing row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "yav/monitor_line.hpp"

namespace {

using namespace yav::monitor_line;

// The count is in pieces, not bytes or units: repeat("\xC3\xA9", 60) gives 120 bytes but only 60
// units.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// The host cuts a line by the UTF-16 units of the line as printed, before it escapes < > &.
TEST(MonitorLine, WidthCountsTheUnitsTheHostCutsBy) {
  struct Row {
    const char* name;
    std::string line;
    std::size_t width;
  } rows[] = {
      {"plain", "abc", 3},
      {"characters the host escapes count once", "&<>\"'", 5},
      {"an entity as printed", "&amp;", 5},
      {"two-byte", "\xC3\xA9", 1},
      {"three-byte", "\xE2\x82\xAC", 1},
      {"astral", "\xF0\x9F\x98\x80", 2},
      {"ill-formed byte", "\xFF", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(monitor_width(row.line), row.width);
  }
}

// The limit is inclusive. The wrapper takes 29 + 8 = 37 units, so 443 more reach exactly 480 and
// fit, while 444 do not. An astral character costs two units, which puts its edge between 240 and
// 241.
TEST(MonitorLine, ALineFitsUpTo480Units) {
  const std::string open = "<EVENT type=\"msg\" from=\"bob\">";  // 29 units
  const std::string close = "</EVENT>";                            // 8 units
  struct Row {
    const char* name;
    std::string line;
    bool fits;
  } rows[] = {
      {"60 escaped ampersands (337 units)", open + repeat("&amp;", 60) + close, true},
      {"480 plain units", open + std::string(480 - 37, 'x') + close, true},
      {"481 plain units", open + std::string(481 - 37, 'x') + close, false},
      {"240 astral characters", repeat("\xF0\x9F\x98\x80", 240), true},
      {"241 astral characters", repeat("\xF0\x9F\x98\x80", 241), false},
      {"480 three-byte characters", repeat("\xE2\x82\xAC", 480), true},
      {"480 units, the last of them a quote", std::string(479, 'q') + "\"", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fits(row.line), row.fits) << monitor_width(row.line);
  }
}

TEST(MonitorLine, AnAnnouncementNamesTheMessageWithNoByteOfItAndFitsWhateverTheSender) {
  // A cut name ends in an ellipsis, which uses one unit itself, and no escape is split. The cut
  // rows agree with a cap of 96 units: 95 letters + 1 = 96, 15 quotes at 6 units + 1 = 91 because
  // a sixteenth would give 97, and 47 astral characters + 1 = 95.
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
      {"400 quotes", std::string(400, '"'), repeat("&quot;", 15) + "\xE2\x80\xA6"},
      // Short in bytes, wide once escaped: 60 bytes, 360 units.
      {"60 quotes", std::string(60, '"'), repeat("&quot;", 15) + "\xE2\x80\xA6"},
      // Wide in bytes, narrow in units: 120 and 180 bytes, 60 units each.
      {"60 two-byte characters", repeat("\xC3\xA9", 60), repeat("\xC3\xA9", 60)},
      {"60 three-byte characters", repeat("\xE2\x82\xAC", 60), repeat("\xE2\x82\xAC", 60)},
      {"100 three-byte characters", repeat("\xE2\x82\xAC", 100), repeat("\xE2\x82\xAC", 95) + "\xE2\x80\xA6"},
      {"astral characters", repeat("\xF0\x9F\x98\x80", 100), repeat("\xF0\x9F\x98\x80", 47) + "\xE2\x80\xA6"},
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
  // The widest one: a sender as wide as is named whole, the largest id and size.
  const std::string widest = announcement(std::string(kMaxSenderWidth, 'n'), std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::size_t>::max());
  // The closing quote directly after the name proves that nothing was cut, since an ellipsis would
  // stand between them.
  EXPECT_NE(widest.find(std::string(kMaxSenderWidth, 'n') + "\""), std::string::npos) << widest;
  EXPECT_TRUE(fits(widest)) << monitor_width(widest);
}

TEST(MonitorLine, ControlsShowAsTheHooksShowThem) {
  struct Row {
    const char* name;
    // A std::string with an explicit length lets the second row carry a NUL in the middle; a plain
    // C string would end there.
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
