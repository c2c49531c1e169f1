#include "live/boot_spine.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace {

TEST(PsycheDeadLine, TheIdIsReadBackOnlyWhenItIsWhole) {
  struct Row {
    std::string message;
    std::optional<std::string> want;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"PSYCHE_DEAD: scout-psyche", "scout-psyche"},
           {R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: scout-psyche</EVENT>)", "scout-psyche"},
           {"PSYCHE_DEAD: foo\nother content", "foo"},
           {"PSYCHE_DEAD:   foo_2\r\n", "foo_2"},
           {"PSYCHE_DEAD: ", std::nullopt},
           {"PSYCHE_DEAD: \n", std::nullopt},
           {R"(<EVENT type="msg" from="x">hello world</EVENT>)", std::nullopt},
           {"PSYCHE_DEAD: foo bar", std::nullopt},
           {"PSYCHE_DEAD: ../x", std::nullopt},
           {"PSYCHE_DEAD:foo", std::nullopt},
           {"psyche_dead: foo", std::nullopt},
           // Only the first counts: a malformed one hides a good one after it.
           {"PSYCHE_DEAD: a b\nPSYCHE_DEAD: good", std::nullopt},
       }) {
    SCOPED_TRACE(row.message);
    auto got = live::boot_spine::extract_psyche_dead_id(row.message);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, row.want);
  }
  EXPECT_EQ(live::boot_spine::extract_psyche_dead_id(live::boot_spine::psyche_dead_line("a-psyche")), "a-psyche");
}

}  // namespace
