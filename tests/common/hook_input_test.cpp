/*
 * Feeds JSON texts to read_text_keys and checks which ones it accepts for two requested keys. The
 * input must be one JSON object. A requested key may hold a text or null, and another type or a
 * repeat makes the whole input unusable, while other keys may hold or repeat anything.
 */
#include "common/hook_input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using common::hook_input::read_text_keys;

TEST(HookInput, OnlyTheKeysAReaderTakesDecide) {
  using Values = std::vector<std::optional<std::string>>;
  struct Row {
    const char* name;
    std::string text;
    std::optional<Values> expected;  // nullopt: unusable
  };
  const Row rows[] = {
      {"both present", R"({"session_id":"abc","source":"startup","tool_input":{"x":[1]}})", Values{"abc", "startup"}},
      {"missing and null are absent", R"({"source":null})", Values{std::nullopt, std::nullopt}},
      {"a key we do not read may repeat or hold anything", R"({"cwd":1,"cwd":[],"session_id":"s"})",
       Values{"s", std::nullopt}},
      {"a number where a text belongs", R"({"session_id":7})", std::nullopt},
      {"an object where a text belongs", R"({"source":{}})", std::nullopt},
      {"a repeated key", R"({"source":"clear","source":"clear"})", std::nullopt},
      {"a repeated key even when null", R"({"session_id":null,"session_id":"s"})", std::nullopt},
      {"not an object", R"(["session_id"])", std::nullopt},
      {"two values", R"({} {})", std::nullopt},
      {"empty text", "", std::nullopt},
      {"invalid UTF-8 inside a text", "{\"session_id\":\"\xC3\x28\"}", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The result follows the order of the keys asked for: slot 0 is session_id, slot 1 is source.
    // An absent or null key is an empty slot in a usable result, which differs from having no
    // result.
    auto got = read_text_keys(row.text, {"session_id", "source"});
    if (!row.expected) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *row.expected);
    }
  }
}

}  // namespace
