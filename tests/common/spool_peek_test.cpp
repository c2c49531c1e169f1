/*
 * Checks that peeking at one non-deferred message yields the oldest undelivered one and changes
 * nothing, so a reader moves on only by passing that row's id to mark_delivered.
 */
#include <gtest/gtest.h>

#include "common/spool.hpp"
#include "common/yavery.hpp"
#include "support/temp_home.hpp"

namespace {

namespace spool = common::spool;

class SpoolPeekOneTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Read after the base set-up, so that the root lies in the temporary home.
    root_ = common::yavery::yavery_dir();
  }
  std::filesystem::path root_;
};

TEST_F(SpoolPeekOneTest, OldestNonDeferredRowStaysUntilFlagged) {
  // Stored first, so a peek that ignored the deferred flag would return this row instead of
  // "first".
  ASSERT_TRUE(spool::spool_message_deferred("p", "a", "deferred-body", root_));
  ASSERT_TRUE(spool::spool_message("p", "b", "first", root_));
  ASSERT_TRUE(spool::spool_message("p", "", "second", root_));

  auto one = spool::peek_one_non_deferred("p", root_);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->from_id, "b");
  EXPECT_EQ((*one)->body, "first");
  // Peeking flags nothing: the same row comes again.
  auto again = spool::peek_one_non_deferred("p", root_);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, (*one)->id);

  ASSERT_TRUE(spool::mark_delivered("p", {(*one)->id}, root_));
  auto next = spool::peek_one_non_deferred("p", root_);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->body, "second");
  EXPECT_EQ((*next)->from_id, "");

  ASSERT_TRUE(spool::mark_delivered("p", {(*next)->id}, root_));
  auto none = spool::peek_one_non_deferred("p", root_);
  // Running out of rows is a success holding an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The deferred row is left for the hooks.
  auto left = spool::peek_all("p", root_);
  ASSERT_TRUE(left);
  // Of three rows, two are flagged delivered and drop out; peek_all still shows deferred ones.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().body, "deferred-body");
}

}  // namespace
