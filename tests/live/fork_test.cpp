/*
 * Exercises live::fork::fork_files_only in a temporary home, where it copies an agent's context
 * file and optional memformat within psyches/tracked to a new id. Each test lays out files, runs
 * the fork, then reads the directory back, which pins both the result or error text and what is
 * left on disk. A missing or uncopyable context makes the fork fail, while a failing memformat
 * copy leaves it successful and shows up on stderr alone.
 */
#include "live/fork.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class ForkTest : public test_support::TempHomeTest {
 protected:
  fs::path tracked() const { return home() / "psyches" / "tracked"; }
  // Counts one level without recursion, so a leftover under whatever name changes the total.
  // directory_iterator throws on a missing directory, so dir must exist first.
  std::size_t entries(const fs::path& dir) const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }
};

TEST_F(ForkTest, CopiesTheContextAndTheMemformatExactly) {
  write_file(tracked() / "src1.md", "ctx body\n");
  write_file(tracked() / "src1-memformat.xml", "<mem/>");
  ASSERT_TRUE(live::fork::fork_files_only("src1", "new1"));
  EXPECT_EQ(read_file(tracked() / "new1.md"), "ctx body\n");
  EXPECT_EQ(read_file(tracked() / "new1-memformat.xml"), "<mem/>");
  EXPECT_EQ(read_file(tracked() / "src1.md"), "ctx body\n");
  // Two source files plus their two copies make 4.
  EXPECT_EQ(entries(tracked()), 4u) << "no temporary file is left";
  EXPECT_FALSE(fs::exists(home() / "yavery" / "new1")) << "the fork itself makes no perch";
}

TEST_F(ForkTest, LeftoversOfTheNewIdWithoutAPerch) {
  write_file(tracked() / "src1.md", "fresh\n");
  write_file(tracked() / "new1.md", "stale\n");
  write_file(tracked() / "new1-memformat.xml", "<old/>");
  // The new id has files here but no perch record, so the call is not refused as a COLLISION and
  // the stale context is replaced.
  ASSERT_TRUE(live::fork::fork_files_only("src1", "new1"));
  EXPECT_EQ(read_file(tracked() / "new1.md"), "fresh\n");
  // No source memformat: the new id's own stays as it was.
  EXPECT_EQ(read_file(tracked() / "new1-memformat.xml"), "<old/>");
  // new2 starts with no files, so this shows that a missing source memformat is skipped and not
  // turned into an empty copy.
  ASSERT_TRUE(live::fork::fork_files_only("src1", "new2"));
  EXPECT_FALSE(fs::exists(tracked() / "new2-memformat.xml"));
}

TEST_F(ForkTest, ChecksComeInOrderAndWriteNothing) {
  write_file(home() / "yavery" / "taken" / "info.json", "{}");
  write_file(home() / "yavery" / "src1" / "info.json", "{}");
  struct Row {
    const char* name;
    const char* src;
    const char* new_id;
    std::string error;
  };
  // Rows also break later checks, so the error that comes back reveals the order. Row one has two
  // bad ids but names the source; src1 has a perch and no context, yet the third row reports equal
  // ids; nosuch has no context, yet the fourth reports the collision.
  for (const Row& row : std::initializer_list<Row>{
           {"bad source first", "../etc/passwd", "../e",
            "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': must match [A-Za-z0-9_-]{1,64})"},
           {"bad new id", "src1", "../e", "INVALID_NEW_ID:../e (invalid agent_id '../e': must match [A-Za-z0-9_-]{1,64})"},
           {"same id before perch and context", "src1", "src1", "INVALID_FORK:src1 src and new_id must differ"},
           {"perch record even of {}", "nosuch", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
           {"no context", "nosuch", "free",
            "NO_CONTEXT:nosuch (no nosuch.md in psyches/tracked/ \u2014 nothing to fork)"},
       }) {
    SCOPED_TRACE(row.name);
    auto result = live::fork::fork_files_only(row.src, row.new_id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.error);
  }
  EXPECT_TRUE(fs::is_empty(tracked()));
  // Ids that differ only in case are different agents.
  write_file(tracked() / "Scout.md", "x");
  // The equal-id check has to respect case: folding it would turn this call into INVALID_FORK.
  EXPECT_TRUE(live::fork::fork_files_only("Scout", "scout"));
}

TEST_F(ForkTest, AFailedCopyNamesBothPaths) {
  write_file(tracked() / "src1.md", "ctx");
  fs::create_directories(tracked() / "new1.md" / "keep");  // nothing can be renamed over it
  auto result = live::fork::fork_files_only("src1", "new1");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("COPY_FAILED:")) << result.error();
  // Matched by file name because the directory part changes with the temporary home.
  EXPECT_NE(result.error().find("src1.md -> "), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("new1.md ("), std::string::npos) << result.error();
  EXPECT_TRUE(fs::exists(tracked() / "new1.md" / "keep"));
}

TEST_F(ForkTest, AFailedMemformatCopyOnlyWarns) {
  write_file(tracked() / "src1.md", "ctx");
  write_file(tracked() / "src1-memformat.xml", "<mem/>");
  // Blocks the memformat destination while new1.md stays free, so the context copy succeeds and
  // the second copy fails.
  fs::create_directories(tracked() / "new1-memformat.xml" / "keep");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(live::fork::fork_files_only("src1", "new1"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[fork] memformat copy failed (non-fatal): ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(read_file(tracked() / "new1.md"), "ctx");
}

}  // namespace
