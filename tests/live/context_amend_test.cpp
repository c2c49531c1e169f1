/*
 * Checks how late text is added to a context that is already stored. The first test fixes the
 * bytes of a section for a given time and stamp; the others save a context in a temporary home,
 * amend it and read the file back. New sections go at the end and leave the earlier text in place,
 * and a refusal must not change the file. The fixture points PATH at an empty directory, so no git
 * program is found there.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/git.hpp"
#include "common/utf8.hpp"
#include "live/context.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using live::context::amend_signoff_result;
using live::context::amendment_text;

TEST(AmendmentText, ExactBytes) {
  // The last field is the offset from UTC in seconds: -28800 is 8 hours behind and is written as
  // -08:00.
  const platform::clock::LocalTime at{2026, 3, 5, 14, 7, 9, -28800};
  const common::git::Stamp stamp{"HOST1", "scratch", {}, {}, {}};
  const std::string section =
      "\n\n## Post-Signoff Amendment (2026-03-05T14:07:09-08:00)\n---\nmachine: HOST1\nproject: scratch\n---\nlate "
      "finding\n";
  struct Row {
    const char* existing;
    std::string want;
  };
  // Blanks and line ends at the end of the existing text are cut, so one blank line stands before
  // the heading in each row. The amendment is trimmed too: "  late finding\n" is stored as "late
  // finding" and a single line end.
  const Row rows[] = {
      {"last line\n\n", "last line" + section},
      {"last line", "last line" + section},
      {"last line \t\r\n\n\n", "last line" + section},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.existing);
    EXPECT_EQ(amendment_text(row.existing, at, stamp, "  late finding\n"), row.want);
  }
}

class AmendTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(home() / "empty-bin");
    env_.set("PATH", common::utf8::from_path(home() / "empty-bin"));
  }
  fs::path context() const { return home() / "psyches" / "tracked" / "alpha.md"; }
  // A missing file gives "<missing>", so a failed comparison tells it apart from an empty one.
  std::string stored() const { return test_support::read_file(context()).value_or("<missing>"); }
};

TEST_F(AmendTest, AppendsSectionsAndKeepsTheHead) {
  ASSERT_TRUE(live::context::context_save_result("alpha", "initial body").has_value());
  const std::string saved = stored();
  // Whatever saving put in front of the body. The amendments must carry it over unchanged.
  const std::string head = saved.substr(0, saved.find("initial body"));
  // The epoch file read at the end of this test lies in this directory.
  fs::create_directories(home() / "yavery" / "alpha");

  ASSERT_TRUE(amend_signoff_result("alpha", "first amendment").has_value());
  ASSERT_TRUE(amend_signoff_result("alpha", "second amendment").has_value());
  std::string text = stored();
  EXPECT_TRUE(text.starts_with(head + "initial body\n\n## Post-Signoff Amendment (")) << text;
  auto first = text.find("\nfirst amendment\n");
  auto second = text.find("\nsecond amendment\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  std::size_t headings = 0;
  // Searching on from at + 1 keeps the same heading from being found twice. Each section must open
  // with its own stamp: "---\n" takes four bytes, so the machine line starts at next_line + 4.
  for (auto at = text.find("## Post-Signoff Amendment ("); at != std::string::npos;
       at = text.find("## Post-Signoff Amendment (", at + 1)) {
    ++headings;
    std::size_t next_line = text.find('\n', at) + 1;
    EXPECT_EQ(text.substr(next_line, 4), "---\n");
    EXPECT_EQ(text.substr(next_line + 4, 9), "machine: ");
  }
  EXPECT_EQ(headings, 2u);
  EXPECT_TRUE(text.ends_with("---\nsecond amendment\n"));

  auto epoch = test_support::read_file(home() / "yavery" / "alpha" / ".last-commune-epoch");
  ASSERT_TRUE(epoch.has_value());
  EXPECT_GT(std::stoll(*epoch), 0);
}

TEST_F(AmendTest, Refusals) {
  // This has to come before the save below, while nothing is stored yet. The escaped bytes in the
  // expected text are a dash in UTF-8.
  auto none = amend_signoff_result("alpha", "note");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "NO-CONTEXT:alpha (nothing to amend \xE2\x80\x94 no stored context)");

  ASSERT_TRUE(live::context::context_save_result("alpha", "kept").has_value());
  const std::string before = stored();
  auto empty = amend_signoff_result("alpha", " \n\t ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "empty amendment body");
  EXPECT_EQ(stored(), before);

  auto invalid = amend_signoff_result("a/b", "note");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}");

  // The byte 0xff never occurs in UTF-8. The amendment must stop at the failed read, because
  // writing after it would lose the stored bytes.
  test_support::write_file(context(), "not \xff UTF-8");
  auto unreadable = amend_signoff_result("alpha", "note");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("failed to read context file: ")) << unreadable.error();
  EXPECT_EQ(stored(), "not \xff UTF-8");
}

}  // namespace
