/*
 * Checks UTF-8 handling with hand-written byte sequences: strict validation, replacement of bad
 * bytes, conversion to and from paths, and trimming of Unicode white space.
 */
#include "common/utf8.hpp"
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidatesStrictly) {
  struct Row {
    const char* name;
    std::string text;
    bool valid;
  };
  // The overlong row spells "/" in two bytes, ED A0 80 encodes U+D800, and F4 90 80 80 encodes
  // U+110000, one past the last code point.
  const Row rows[] = {
      {"ascii", "hello", true},
      {"em dash", "a \xE2\x80\x94 b", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x80", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::utf8::is_valid(row.text), row.valid);
  }
}

TEST(Utf8, SanitizeReplacesEachBadByte) {
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(common::utf8::sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, PathRoundTripKeepsNonAscii) {
  std::string name = "caf\xC3\xA9-\xE2\x80\x94";
  EXPECT_EQ(common::utf8::from_path(common::utf8::to_path(name)), name);
}

}  // namespace

namespace {

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Row {
    const char* name;
    std::string text;
    std::string trimmed;
    std::string start_trimmed;
  };
  // trim_start leaves the end alone, so its column keeps the trailing blanks. A lone A0 byte is
  // not a no-break space, which is C2 A0, so the ill-formed row stays whole. In the last row C3 A9
  // is a letter, and trimming must not cut into it.
  const Row rows[] = {
      {"ascii blanks", " \t\r\nhi there \n", "hi there", "hi there \n"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x", "x\xE2\x80\xA8"},
      {"all white", " \xE2\x80\x83 ", "", ""},
      {"zero-width space is not white", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"ill-formed byte stops the trim", "\xFF \xA0", "\xFF \xA0", "\xFF \xA0"},
      {"continuation that is not a space", " \xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(common::utf8::trim(row.text), row.trimmed);
    EXPECT_EQ(common::utf8::trim_start(row.text), row.start_trimmed);
  }
}

}  // namespace
