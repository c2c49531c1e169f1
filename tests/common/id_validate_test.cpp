#include "common/id_validate.hpp"

#include <gtest/gtest.h>

namespace {

using common::id_validate::validate_id;

TEST(ValidateId, AcceptsTheAgentIdAlphabet) {
  const std::string rows[] = {"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", "-", "_", std::string(64, 'a')};
  for (const auto& id : rows) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(validate_id(id).has_value());
  }
}

TEST(ValidateId, RejectsEverythingElseAndKeepsTheId) {
  const std::string rows[] = {
      "",       std::string(65, 'a'), "a/b", "a\\b", "a b", "a;b", "a|b",  "a&b",        "a$b",
      "a`b",    "a\"b",               "a'b", "a.b", "../x", "a\nb", "a:b", std::string("a\0b", 3),
      "caf\xC3\xA9", "\xEF\xBC\xA1",  // a fullwidth letter
  };
  for (const auto& id : rows) {
    SCOPED_TRACE(id);
    auto r = validate_id(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().id, id);
  }
  EXPECT_EQ(validate_id("../x").error().message(), "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}");
}

}  // namespace
