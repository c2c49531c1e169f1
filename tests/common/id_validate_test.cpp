/*
 * Pins three checks on identifier text: which agent ids are allowed, how a psyche id is built from
 * an agent id and taken apart again, and which strings have the shape of a UUID. Each test runs
 * fixed rows through the functions, with no state shared between them.
 */
#include "common/id_validate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using common::id_validate::is_claude_uuid_shape;
using common::id_validate::validate_id;

TEST(ValidateId, AcceptsTheAgentIdAlphabet) {
  // 64 characters is the longest id allowed. An id may consist of a single dash or underscore.
  const std::string rows[] = {"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", "-", "_", std::string(64, 'a')};
  for (const auto& id : rows) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(validate_id(id).has_value());
  }
}

TEST(ValidateId, RejectsEverythingElseAndKeepsTheId) {
  // The NUL row gives its length so that the bytes after the NUL are part of the id. The last two
  // rows are well-formed UTF-8 letters, but outside ASCII.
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

TEST(PsycheId, NamesThePsychePerchAndReadsItBack) {
  EXPECT_EQ(common::id_validate::psyche_id("alpha"), "alpha-psyche");
  struct Row {
    std::string id;
    std::optional<std::string> self;
  };
  // Only one suffix is removed, so "a-psyche-psyche" gives "a-psyche". The bare suffix gives
  // nothing, because no id would be left in front of it.
  const Row rows[] = {
      {"alpha-psyche", "alpha"}, {"a-psyche-psyche", "a-psyche"}, {"-psyche", std::nullopt},
      {"alpha", std::nullopt},   {"alpha-psych", std::nullopt},   {"alpha-psyche-x", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto self = common::id_validate::self_of_psyche(row.id);
    EXPECT_EQ(self ? std::optional<std::string>(*self) : std::nullopt, row.self);
  }
}

TEST(ClaudeUuidShape, HexGroupsWithDashesOnly) {
  struct Row {
    std::string text;
    bool shaped;
  };
  // The shape is 36 characters with dashes after 8, 12, 16 and 20 hex digits, in either case. The
  // all-zero row passes, so version and variant digits are not checked. Several rejected rows keep
  // the length of 36 and break just one position.
  const Row rows[] = {
      {"12345678-1234-1234-1234-123456789012", true},
      {"ABCDEF12-3456-7890-ABCD-EF0123456789", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"12345678-1234-1234-1234-12345678901", false},
      {"12345678-1234-1234-1234-1234567890123", false},
      {"", false},
      {"12345678X1234-1234-1234-123456789012", false},
      {"ZZZZZZZZ-1234-1234-1234-123456789012", false},
      {"path/trav-1234-1234-1234-123456789012", false},
      {"12345678-1234-1234-1234-12345678901\"", false},
      {"123456781-234-1234-1234-123456789012", false},
      {"0a1b2c3d-4e5f-6789-abcd-ef012345678g", false},
      {"0a1b2c3d-4e5f-6789-abcd/ef0123456789", false},
      {"0a1b2c3d-4e5f-6789-abcd-ef01234567.9", false},
      {"../../../../../../../../../etc/pass", false},
      {"0a1b2c3d-4e5f-6789-abcd-ef01234567\\9", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_claude_uuid_shape(row.text), row.shaped);
  }
}

}  // namespace
