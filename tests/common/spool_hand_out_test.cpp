#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.hpp"
#include "common/yavery.hpp"
#include "support/temp_home.hpp"

namespace {

namespace spool = common::spool;
using Rows = std::vector<spool::SpooledMessage>;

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
  std::filesystem::path root_;
};

TEST_F(SpoolHandOutTest, FlagsWhatWasHandedOnAndClearsTheMarkerOnlyWhenNothingWaits) {
  EXPECT_FALSE(marked());
  ASSERT_TRUE(spool::spool_message("p", "a", "one", root_));
  ASSERT_TRUE(spool::spool_message_deferred("p", "b", "two", root_));
  ASSERT_TRUE(spool::spool_message("p", "", "three", root_));
  ASSERT_TRUE(marked());

  Rows seen;
  auto taken = spool::hand_out_waiting("p", root_, [&](const Rows& rows) {
    seen = rows;
    return std::size_t{2};
  });
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, 2u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].from_id, "b");
  EXPECT_EQ(seen[1].body, "two");
  EXPECT_EQ(waiting(), std::vector<std::string>{"three"});
  EXPECT_TRUE(marked());

  // Handing nothing on flags nothing.
  taken = spool::hand_out_waiting("p", root_, [](const Rows&) { return std::size_t{0}; });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 0u);
  EXPECT_EQ(waiting(), std::vector<std::string>{"three"});
  EXPECT_TRUE(marked());

  taken = spool::hand_out_waiting("p", root_, [](const Rows& rows) { return rows.size(); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1u);
  EXPECT_TRUE(waiting().empty());
  EXPECT_FALSE(marked());

  // A marker left with nothing behind it goes, without the hand-out being asked.
  ASSERT_TRUE(spool::spool_message("p", "a", "four", root_));
  ASSERT_TRUE(spool::mark_delivered("p", {spool::peek_all("p", root_).value().at(0).id}, root_));
  bool asked = false;
  ASSERT_TRUE(spool::hand_out_waiting("p", root_, [&](const Rows&) {
    asked = true;
    return std::size_t{0};
  }));
  EXPECT_FALSE(asked);
  EXPECT_FALSE(marked());
}

TEST_F(SpoolHandOutTest, AMessageStoredDuringAHandOutKeepsTheMarker) {
  ASSERT_TRUE(spool::spool_message("p", "a", "first", root_));
  std::atomic<bool> stored{false};
  std::thread writer;
  auto taken = spool::hand_out_waiting("p", root_, [&](const Rows& rows) {
    // The insert has to wait for our write lock; whether it gets there before or after the
    // commit, its marker must outlive the one this hand-out removes.
    writer = std::thread([&] { stored = spool::spool_message("p", "b", "late", root_).has_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return rows.size();
  });
  writer.join();
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(stored);
  EXPECT_EQ(waiting(), std::vector<std::string>{"late"});
  EXPECT_TRUE(marked());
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
  bool asked = false;
  ASSERT_TRUE(spool::hand_out_waiting("p", root_, [&](const Rows&) {
    asked = true;
    return std::size_t{0};
  }));
  EXPECT_FALSE(asked);
  EXPECT_FALSE(marked());
}

TEST_F(SpoolHandOutTest, AHookBetweenAStoresMarkerAndItsCommitNeverClearsTheMarkerOfItsRow) {
  ASSERT_TRUE(spool::spool_message("p", "a", "first", root_));
  ASSERT_TRUE(spool::hand_out_waiting("p", root_, [](const Rows& rows) { return rows.size(); }));
  ASSERT_FALSE(marked());
  std::thread hook;
  std::vector<std::string> handed;
  {
    ProbeGuard guard([&](std::string_view) {
      // A hook that sees the new marker now must wait for this store's commit before it may
      // decide that nothing waits.
      hook = std::thread([&] {
        auto taken = spool::hand_out_waiting("p", root_, [&](const Rows& rows) {
          for (const auto& row : rows) handed.push_back(row.body);
          return rows.size();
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
  EXPECT_FALSE(spool::hand_out_waiting("../x", root_, [](const Rows& rows) { return rows.size(); }));
  EXPECT_FALSE(spool::has_messages_marker("../x", root_));
}

}  // namespace
