/*
 * Checks the JSON parser on what it adds to plain parsing: a list of repeated keys with the path
 * of their object, a nesting limit, and errors returned as one-line text. A repeated key does not
 * fail the parse; it is recorded in `duplicates`, so a caller that forbids repeats must look
 * there. The last test reads the same kind of text from a file.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "support/temp_home.hpp"

namespace {

using common::json::parse;

TEST(Json, ReportsRepeatedKeysWithTheirObject) {
  auto doc = parse(R"({"a":1,"b":{"x":1,"x":2},"c":[{"y":0},{"y":1,"y":2}],"a":3,"a~/":0,"a~/":1})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // Repeats are listed in the order they are met in the text, so those inside "b" and "c" come
  // before those of the root, whose path is the empty string.
  ASSERT_EQ(doc->duplicates.size(), 4u);
  EXPECT_EQ(doc->duplicates[0].object, "/b");
  EXPECT_EQ(doc->duplicates[0].key, "x");
  EXPECT_EQ(doc->duplicates[1].object, "/c/1");
  EXPECT_EQ(doc->duplicates[1].key, "y");
  EXPECT_EQ(doc->duplicates[2].object, "");
  EXPECT_EQ(doc->duplicates[2].key, "a");
  EXPECT_EQ(doc->duplicates[3].object, "");
  // The key is reported as written, without the ~0 and ~1 escapes of a JSON pointer.
  EXPECT_EQ(doc->duplicates[3].key, "a~/");
  // The last value wins, at the first position.
  EXPECT_EQ(doc->value["a"], 3);
  EXPECT_EQ(doc->value.begin().key(), "a");
  EXPECT_EQ(doc->value["b"]["x"], 2);
  ASSERT_NE(doc->first_duplicate_in(""), nullptr);
  EXPECT_EQ(doc->first_duplicate_in("")->key, "a");
  EXPECT_EQ(doc->first_duplicate_in("/nowhere"), nullptr);
}

// An object of many members is read through an index of its keys: repeats are still found at
// any distance, hold their last value at the first position, and the order stays as written.
TEST(Json, ALargeObjectKeepsOrderAndFindsEveryRepeat) {
  constexpr int kKeys = 100000;
  std::string text = "{\"inner\":{";
  // The inner object gets 40 distinct keys and then "i5" again, so it has a repeat of its own,
  // recorded before any of the outer object's.
  for (int i = 0; i < 40; ++i) text += "\"i" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"i5\":\"again\"}";
  for (int i = 0; i < kKeys; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"k7\":\"late\",\"k99999\":[1],\"inner\":{}}";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->duplicates.size(), 4u);
  EXPECT_EQ(doc->duplicates[0].object, "/inner");
  EXPECT_EQ(doc->duplicates[0].key, "i5");
  EXPECT_EQ(doc->duplicates[1].object, "");
  EXPECT_EQ(doc->duplicates[1].key, "k7");
  EXPECT_EQ(doc->duplicates[2].key, "k99999");
  EXPECT_EQ(doc->duplicates[3].key, "inner");
  const auto& value = doc->value;
  // The 100000 numbered keys and "inner"; the three repeats at the end add no members.
  ASSERT_EQ(value.size(), static_cast<std::size_t>(kKeys) + 1);
  EXPECT_EQ(value.begin().key(), "inner");
  // The later empty object replaces the earlier one whole and is not merged with it. The repeat
  // recorded inside the earlier one stays in the list.
  EXPECT_EQ(value["inner"], nlohmann::ordered_json::object());
  EXPECT_EQ(value["k7"], "late");
  EXPECT_EQ(value["k99999"], nlohmann::ordered_json::array({1}));
  int expected = 0;
  // Starts after "inner" and expects k0, k1 and so on. ASSERT ends the test at the first key out
  // of place instead of reporting up to 100000 of them.
  for (auto it = std::next(value.begin()); it != value.end(); ++it, ++expected)
    ASSERT_EQ(it.key(), "k" + std::to_string(expected));
}

TEST(Json, SameKeyInSiblingObjectsIsNoRepeat) {
  auto doc = parse(R"([{"k":1},{"k":2},[{"k":3}]])");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->duplicates.empty());
}

TEST(Json, NestingIsCappedAtSixtyFourLevels) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // The limit is inclusive: 64 open brackets pass and the 65th is refused.
  EXPECT_TRUE(parse(nested(64, '[', ']')).has_value());
  auto deep = parse(nested(65, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nesting deeper than 64 levels");
  // A megabyte of nesting, objects included, is refused the same way.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects + "1" + std::string(100000, '}')).error(), "nesting deeper than 64 levels");
  EXPECT_EQ(parse(nested(512 * 1024, '[', ']')).error(), "nesting deeper than 64 levels");
  // Repeats deep down still name their object.
  auto doc = parse(R"([[[{"k":{"x":1,"x":2}}]]])");
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->duplicates.size(), 1u);
  EXPECT_EQ(doc->duplicates[0].object, "/0/0/0/k");
}

TEST(Json, RejectsMalformedText) {
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"empty", ""},
      {"trailing value", "{} {}"},
      {"trailing garbage", "{}x"},
      {"comment", "{} // note"},
      {"bad utf-8 in string", "\"\xFF\""},
      {"lone surrogate escape", R"("\ud800")"},
      {"unterminated", R"({"a":1)"},
      {"single quotes", "{'a':1}"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = parse(row.text);
    ASSERT_FALSE(doc.has_value());
    // An error must stay on one line so that it can be put inside a one-line message.
    EXPECT_EQ(doc.error().find('\n'), std::string::npos);
  }
}

TEST(Json, AcceptsWhitespaceAroundTheValue) {
  auto doc = parse(" \r\n\t{ \"a\" : [ 1 , 2 ] }\n ");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->value["a"].size(), 2u);
}

TEST(Json, ParseFileReadsTheWholeFile) {
  test_support::TempDir dir;
  auto path = dir.path() / "x.json";
  // The carriage returns are written out so that the file has CRLF line ends, which count as
  // whitespace between values.
  test_support::write_file(path, "{\r\n\"t\":\"\xE2\x80\x94\",\r\n\"t\":\"b\"}\r\n");
  auto doc = common::json::parse_file(path);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->value["t"], "b");
  EXPECT_EQ(doc->duplicates.size(), 1u);
  EXPECT_FALSE(common::json::parse_file(dir.path() / "missing.json").has_value());
}

}  // namespace
