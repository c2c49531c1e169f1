#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/yavery.hpp"
#include "support/temp_home.hpp"

namespace {

namespace spool = common::spool;
using Rows = std::vector<spool::SpooledMessage>;

// The first `n` rows handed on to their end.
spool::HandedOut front(std::size_t n) {
  spool::HandedOut handed;
  for (std::size_t i = 0; i < n; ++i) handed.ended.push_back(i);
  return handed;
}

class SpoolHandOutTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    root_ = common::yavery::yavery_dir();
  }
  std::vector<std::string> waiting() {
    std::vector<std::string> bodies;
    auto rows = spool::peek_all("p", root_);
    for (const auto& row : rows.value()) bodies.push_back(row.body);
    return bodies;
  }
  bool marked() { return spool::has_messages_marker("p", root_); }
  // A hand-out that finds a marker with nothing behind it clears it without asking its caller.
  void expect_marker_cleared_unasked() {
    bool asked = false;
    ASSERT_TRUE(spool::hand_out_waiting("p", root_, "", [&](const Rows&) {
      asked = true;
      return front(0);
    }));
    EXPECT_FALSE(asked);
    EXPECT_FALSE(marked());
  }
  std::filesystem::path root_;
};

TEST_F(SpoolHandOutTest, FlagsWhatWasHandedOnAndClearsTheMarkerOnlyWhenNothingWaits) {
  EXPECT_FALSE(marked());
  ASSERT_TRUE(spool::spool_message("p", "a", "one", root_));
  ASSERT_TRUE(spool::spool_message_deferred("p", "b", "two", root_));
  ASSERT_TRUE(spool::spool_message("p", "", "three", root_));
  ASSERT_TRUE(marked());

  Rows seen;
  auto taken = spool::hand_out_waiting("p", root_, "", [&](const Rows& rows) {
    seen = rows;
    return front(2);
  });
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, 2u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].from_id, "b");
  EXPECT_EQ(seen[1].body, "two");
  EXPECT_EQ(waiting(), std::vector<std::string>{"three"});
  EXPECT_TRUE(marked());

  // Handing nothing on flags nothing.
  taken = spool::hand_out_waiting("p", root_, "", [](const Rows&) { return front(0); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 0u);
  EXPECT_EQ(waiting(), std::vector<std::string>{"three"});
  EXPECT_TRUE(marked());

  taken = spool::hand_out_waiting("p", root_, "", [](const Rows& rows) { return front(rows.size()); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1u);
  EXPECT_TRUE(waiting().empty());
  EXPECT_FALSE(marked());

  // A marker left with nothing behind it goes, without the hand-out being asked.
  ASSERT_TRUE(spool::spool_message("p", "a", "four", root_));
  ASSERT_TRUE(spool::mark_delivered("p", {spool::peek_all("p", root_).value().at(0).id}, root_));
  expect_marker_cleared_unasked();
}

TEST_F(SpoolHandOutTest, AMessageStoredDuringAHandOutKeepsTheMarker) {
  ASSERT_TRUE(spool::spool_message("p", "a", "first", root_));
  std::atomic<bool> stored{false};
  std::thread writer;
  auto taken = spool::hand_out_waiting("p", root_, "", [&](const Rows& rows) {
    // The insert has to wait for our write lock; whether it gets there before or after the
    // commit, its marker must outlive the one this hand-out removes.
    writer = std::thread([&] { stored = spool::spool_message("p", "b", "late", root_).has_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return front(rows.size());
  });
  writer.join();
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(stored);
  EXPECT_EQ(waiting(), std::vector<std::string>{"late"});
  EXPECT_TRUE(marked());
}

// How far a hand-out got into a long row is kept with the flags of the same commit, and read back
// by the next; a hand-out that fails midway keeps neither.
TEST_F(SpoolHandOutTest, TheProgressIntoARowIsCommittedWithTheFlags) {
  ASSERT_TRUE(spool::spool_message("p", "a", "long one", root_));
  ASSERT_TRUE(spool::spool_message("p", "b", "short", root_));
  auto part = [](std::size_t index, std::int64_t shown) {
    spool::HandedOut handed;
    handed.part = spool::HandedOut::Part{index, shown};
    return handed;
  };
  auto taken = spool::hand_out_waiting("p", root_, "", [&](const Rows& rows) {
    EXPECT_EQ(rows.at(0).shown, 0);
    auto handed = part(0, 4);
    handed.ended = {1};
    return handed;
  });
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, 1u);
  EXPECT_EQ(waiting(), std::vector<std::string>{"long one"});
  EXPECT_TRUE(marked());

  // A process that dies after printing (here: throws) before the commit leaves the row as it was.
  EXPECT_THROW((void)spool::hand_out_waiting("p", root_, "", [&](const Rows&) -> spool::HandedOut {
                 throw std::runtime_error("killed");
               }),
               std::runtime_error);
  std::vector<std::int64_t> seen;
  ASSERT_TRUE(spool::hand_out_waiting("p", root_, "", [&](const Rows& rows) {
    seen.push_back(rows.at(0).shown);
    return part(0, 6);
  }));
  ASSERT_TRUE(spool::hand_out_waiting("p", root_, "", [&](const Rows& rows) {
    seen.push_back(rows.at(0).shown);
    return front(1);
  }));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{4, 6}));
  EXPECT_TRUE(waiting().empty());
  EXPECT_FALSE(marked());
  // Done with, its progress is gone too.
  auto db = spool::open_spool("p", root_);
  ASSERT_TRUE(db);
  auto left = db->prepare("SELECT COUNT(*) FROM message_progress");
  ASSERT_TRUE(left && *left->step());
  EXPECT_EQ(left->column_int64(0), 0);
}

// A spool of the version before, with a row waiting, gains the progress table on its first open
// and hands the row out.
TEST_F(SpoolHandOutTest, ASpoolOfTheVersionBeforeGainsTheProgressTable) {
  std::filesystem::create_directories(root_ / "p");
  {
    auto old = common::sqlite::Database::open(root_ / "p" / "spool.db");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(old->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                          "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                          "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
                          "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', 1);"
                          "PRAGMA user_version = 1"));
  }
  auto taken = spool::hand_out_waiting("p", root_, "", [](const Rows& rows) {
    spool::HandedOut handed;
    handed.part = spool::HandedOut::Part{0, static_cast<std::int64_t>(rows.at(0).body.size() - 1)};
    return handed;
  });
  ASSERT_TRUE(taken) << taken.error();
  auto rows = spool::hand_out_waiting("p", root_, "", [](const Rows& rows) {
    EXPECT_EQ(rows.at(0).shown, 2);
    return front(1);
  });
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, 1u);
}

// Unsets the store probe however a test ends.
struct ProbeGuard {
  explicit ProbeGuard(spool::StoreProbe probe) { spool::set_store_probe(std::move(probe)); }
  ~ProbeGuard() { spool::set_store_probe(nullptr); }
};

struct KilledStore {};

TEST_F(SpoolHandOutTest, AStoreKilledBeforeItsCommitLeavesTheMarkerAndNoRow) {
  bool probed = false;
  {
    ProbeGuard guard([&](std::string_view perch) {
      probed = true;
      EXPECT_EQ(perch, "p");
      // The marker is there already while the row is not committed yet.
      EXPECT_TRUE(marked());
      auto seen = spool::pending_count("p", root_);
      EXPECT_TRUE(seen && *seen == 0);
      throw KilledStore{};
    });
    EXPECT_THROW((void)spool::spool_message("p", "a", "lost with its sender", root_), KilledStore);
  }
  ASSERT_TRUE(probed);
  EXPECT_TRUE(waiting().empty());
  ASSERT_TRUE(marked());
  // The hook that finds a marker with nothing behind it clears it, without a hand-out.
  expect_marker_cleared_unasked();
}

TEST_F(SpoolHandOutTest, AHookBetweenAStoresMarkerAndItsCommitNeverClearsTheMarkerOfItsRow) {
  ASSERT_TRUE(spool::spool_message("p", "a", "first", root_));
  ASSERT_TRUE(spool::hand_out_waiting("p", root_, "", [](const Rows& rows) { return front(rows.size()); }));
  ASSERT_FALSE(marked());
  std::thread hook;
  std::vector<std::string> handed;
  {
    ProbeGuard guard([&](std::string_view) {
      // A hook that sees the new marker now must wait for this store's commit before it may
      // decide that nothing waits.
      hook = std::thread([&] {
        auto taken = spool::hand_out_waiting("p", root_, "", [&](const Rows& rows) {
          for (const auto& row : rows) handed.push_back(row.body);
          return front(rows.size());
        });
        EXPECT_TRUE(taken) << taken.error();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    ASSERT_TRUE(spool::spool_message("p", "b", "second", root_));
  }
  hook.join();
  EXPECT_EQ(handed, std::vector<std::string>{"second"});
  EXPECT_TRUE(waiting().empty());
  EXPECT_FALSE(marked());
}

TEST_F(SpoolHandOutTest, RefusesAPerchThatIsNoPathComponent) {
  EXPECT_FALSE(spool::hand_out_waiting("../x", root_, "", [](const Rows& rows) { return front(rows.size()); }));
  EXPECT_FALSE(spool::has_messages_marker("../x", root_));
}

}  // namespace
