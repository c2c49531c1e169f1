#include "common/json.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

using common::json::parse;

TEST(Json, ReportsRepeatedKeysWithTheirObject) {
  auto doc = parse(R"({"a":1,"b":{"x":1,"x":2},"c":[{"y":0},{"y":1,"y":2}],"a":3,"a~/":0,"a~/":1})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->duplicates.size(), 4u);
  EXPECT_EQ(doc->duplicates[0].object, "/b");
  EXPECT_EQ(doc->duplicates[0].key, "x");
  EXPECT_EQ(doc->duplicates[1].object, "/c/1");
  EXPECT_EQ(doc->duplicates[1].key, "y");
  EXPECT_EQ(doc->duplicates[2].object, "");
  EXPECT_EQ(doc->duplicates[2].key, "a");
  EXPECT_EQ(doc->duplicates[3].object, "");
  EXPECT_EQ(doc->duplicates[3].key, "a~/");
  // The last value wins, at the first position.
  EXPECT_EQ(doc->value["a"], 3);
  EXPECT_EQ(doc->value.begin().key(), "a");
  EXPECT_EQ(doc->value["b"]["x"], 2);
  ASSERT_NE(doc->first_duplicate_in(""), nullptr);
  EXPECT_EQ(doc->first_duplicate_in("")->key, "a");
  EXPECT_EQ(doc->first_duplicate_in("/nowhere"), nullptr);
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
  test_support::write_file(path, "{\r\n\"t\":\"\xE2\x80\x94\",\r\n\"t\":\"b\"}\r\n");
  auto doc = common::json::parse_file(path);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->value["t"], "b");
  EXPECT_EQ(doc->duplicates.size(), 1u);
  EXPECT_FALSE(common::json::parse_file(dir.path() / "missing.json").has_value());
}

}  // namespace
