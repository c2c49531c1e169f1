// Rows shown without holding the spool: claims, progress that goes with its row, and side tables
// that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

namespace spool = common::spool;
using Rows = std::vector<spool::SpooledMessage>;

class SpoolClaimTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    root_ = common::yavery::yavery_dir();
  }
  common::sqlite::Database db() {
    auto d = spool::open_spool("p", root_);
    EXPECT_TRUE(d) << d.error();
    return std::move(*d);
  }
  std::int64_t count(const char* table) {
    auto d = db();
    auto q = std::string(table) == "message_progress" ? d.prepare("SELECT COUNT(*) FROM message_progress")
                                                       : d.prepare("SELECT COUNT(*) FROM message_claims");
    EXPECT_TRUE(q);
    EXPECT_TRUE(q && q->step().value_or(false));
    return q ? q->column_int64(0).value_or(-1) : -1;
  }
  // One hook's pass: what it was given, showing `shown` bytes of the first row (0: all of them).
  Rows hand_out(std::int64_t shown = 0) {
    Rows seen;
    auto r = spool::hand_out_waiting("p", root_, [&](const Rows& rows) {
      seen = rows;
      spool::HandedOut handed;
      if (shown > 0) handed.part = spool::HandedOut::Part{0, shown};
      else
        for (std::size_t i = 0; i < rows.size(); ++i) handed.ended.push_back(i);
      return handed;
    });
    EXPECT_TRUE(r) << r.error();
    return seen;
  }
  std::filesystem::path root_;
};

// A process that stays alive while the test needs a claim of someone else's.
struct OtherProcess {
  OtherProcess() {
    auto c = platform::process::start_captured(test_support::sibling_executable("child_probe"), {"sleep", "60000"});
    EXPECT_TRUE(c) << c.error();
    if (c) child.emplace(std::move(*c));
  }
  std::uint32_t pid() const { return child ? child->pid() : 0; }
  std::optional<platform::process::Child> child;
};

void claim_as(common::sqlite::Database& d, std::int64_t id, std::uint32_t pid) {
  auto s = d.prepare("INSERT OR REPLACE INTO message_claims (id, pid) VALUES (?1, ?2)");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind(1, id));
  ASSERT_TRUE(s->bind(2, static_cast<std::int64_t>(pid)));
  ASSERT_TRUE(s->run());
}

TEST_F(SpoolClaimTest, AHookLeavesARowThatALiveProcessShowsAndTakesOneWhoseClaimantDied) {
  ASSERT_TRUE(spool::spool_message("p", "a", "claimed", root_));
  ASSERT_TRUE(spool::spool_message("p", "b", "free", root_));
  OtherProcess other;
  ASSERT_NE(other.pid(), 0u);
  {
    auto d = db();
    claim_as(d, 1, other.pid());
  }
  Rows seen = hand_out();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "free");
  // Still waiting, so the marker stays for the next hook.
  EXPECT_TRUE(spool::has_messages_marker("p", root_));

  other.child->terminate();
  (void)other.child->wait();
  seen = hand_out();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "claimed");
  EXPECT_FALSE(spool::has_messages_marker("p", root_));
  EXPECT_EQ(count("message_claims"), 0);
}

TEST_F(SpoolClaimTest, AClaimIsRefusedForARowDeliveredBegunOrShownElsewhere) {
  for (const char* body : {"delivered", "begun", "elsewhere", "free"}) ASSERT_TRUE(spool::spool_message("p", "a", body, root_));
  OtherProcess other;
  auto d = db();
  ASSERT_TRUE(spool::mark_delivered(d, {1}));
  ASSERT_TRUE(spool::shown_in_part(d, "p", 2, 3));
  claim_as(d, 3, other.pid());
  struct Row {
    std::int64_t id;
    bool claimed;
  } rows[] = {{1, false}, {2, false}, {3, false}, {4, true}, {99, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto got = spool::claim_for_showing(d, row.id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.claimed);
  }
  // Shown in part: the claim goes, the progress stays, and a poll leaves the row to the hooks.
  ASSERT_TRUE(spool::shown_in_part(d, "p", 4, 2));
  auto batch = spool::peek_batch_non_deferred(d, 0, 10);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0].shown, 3);
  EXPECT_TRUE((*batch)[1].claimed);
  EXPECT_EQ((*batch)[2].shown, 2);
  EXPECT_FALSE((*batch)[2].claimed);
}

TEST_F(SpoolClaimTest, ProgressAndClaimsGoWithTheirRows) {
  ASSERT_TRUE(spool::spool_message("p", "a", "one two three", root_));
  ASSERT_TRUE(spool::spool_message("p", "a", "four five six", root_));
  auto d = db();
  auto stored = spool::store_claimed(d, "p", "b", "seven");
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(spool::shown_in_part(d, "p", 1, 4));
  ASSERT_TRUE(spool::shown_in_part(d, "p", 2, 4));
  EXPECT_EQ(count("message_claims"), 1);
  ASSERT_TRUE(spool::mark_delivered(d, {1, *stored}));
  EXPECT_EQ(count("message_progress"), 1);
  EXPECT_EQ(count("message_claims"), 0);
  // A purge that deletes a row takes its progress too.
  ASSERT_TRUE(d.exec("UPDATE messages SET ttl_seconds = 1, created_at = 1 WHERE id = 2"));
  ASSERT_TRUE(spool::purge_expired(d));
  EXPECT_EQ(count("message_progress"), 0);
}

// A progress the program did not write: shown from the start, never hidden; a side table that is
// gone or of another shape is made anew, and the next progress written reads back.
TEST_F(SpoolClaimTest, AProgressThatCannotBeReadCountsAsNone) {
  using common::sqlite::Database;
  struct Case {
    const char* name;
    std::function<common::sqlite::Result<void>(Database&)> damage;
  } cases[] = {
      {"text", [](Database& d) { return d.exec("INSERT OR REPLACE INTO message_progress VALUES (1, 'abc')"); }},
      {"real", [](Database& d) { return d.exec("INSERT OR REPLACE INTO message_progress VALUES (1, 2.5)"); }},
      {"blob", [](Database& d) { return d.exec("INSERT OR REPLACE INTO message_progress VALUES (1, x'0102')"); }},
      {"negative", [](Database& d) { return d.exec("INSERT OR REPLACE INTO message_progress VALUES (1, -7)"); }},
      {"table dropped", [](Database& d) { return d.exec("DROP TABLE message_progress"); }},
      {"claims dropped", [](Database& d) { return d.exec("DROP TABLE message_claims"); }},
      {"other shape",
       [](Database& d) {
         return d.exec("DROP TABLE message_progress; CREATE TABLE message_progress (id INTEGER PRIMARY KEY, shown TEXT)");
       }},
      {"no shown column",
       [](Database& d) {
         return d.exec("DROP TABLE message_progress; CREATE TABLE message_progress (id INTEGER PRIMARY KEY, n INTEGER)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "p");
    ASSERT_TRUE(spool::spool_message("p", "a", "0123456789", root_));
    {
      // Through a plain connection, as another program would: the schema version stays current.
      auto raw = Database::open(root_ / "p" / "spool.db");
      ASSERT_TRUE(raw);
      auto r = c.damage(*raw);
      ASSERT_TRUE(r) << r.error();
    }
    Rows seen = hand_out(4);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].shown, 0);
    seen = hand_out();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].shown, 4);
    EXPECT_TRUE(hand_out().empty());
    // A poll's look mends the tables too.
    auto d = db();
    EXPECT_TRUE(spool::peek_batch_non_deferred(d, 0, 10));
  }
}

}  // namespace
