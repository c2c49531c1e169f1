#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace {

TEST(CreateNewFile, OnlyTheFirstCallerCreatesTheFile) {
  test_support::TempDir dir;
  auto first = platform::fs::create_new_file(dir.path() / "marker");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "marker"));
  EXPECT_EQ(platform::fs::create_new_file(dir.path() / "marker"), false);
  // A missing directory is a failure, not "someone else created it".
  EXPECT_FALSE(platform::fs::create_new_file(dir.path() / "missing" / "marker").has_value());
}

TEST(RenameNoReplace, NeverReplacesAnExistingTarget) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "from", "new");
  test_support::write_file(dir.path() / "to", "old");
  EXPECT_TRUE(platform::fs::rename_no_replace(dir.path() / "from", dir.path() / "to"));
  EXPECT_EQ(test_support::read_file(dir.path() / "from"), "new");
  EXPECT_EQ(test_support::read_file(dir.path() / "to"), "old");
  EXPECT_TRUE(platform::fs::rename_no_replace(dir.path() / "missing", dir.path() / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

// Callers racing to rename one file under names of their own: exactly one wins, and no second
// name for the file is left behind.
TEST(RenameNoReplace, OfRacingCallersExactlyOneTakesTheFile) {
  constexpr int kRounds = 200;
  constexpr int kCallers = 4;
  test_support::TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto from = dir.path() / "drop";
    test_support::write_file(from, "round " + std::to_string(round));
    std::atomic<int> ready{0};
    std::atomic<int> won{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        if (!platform::fs::rename_no_replace(from, dir.path() / ("claim-" + std::to_string(c)))) won.fetch_add(1);
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(won.load(), 1);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(entry.path().filename().string());
      EXPECT_EQ(test_support::read_file(entry.path()), "round " + std::to_string(round));
    }
    ASSERT_EQ(left.size(), 1u) << "the file under one name only";
    EXPECT_TRUE(left[0].starts_with("claim-")) << left[0];
    std::filesystem::remove(dir.path() / left[0]);
  }
}

TEST(BirthTime, OutlivesALaterModificationAndIsAbsentForAMissingFile) {
  test_support::TempDir dir;
  auto file = dir.path() / ".more-done";
  test_support::write_file(file, "");
  auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  // Moving the modification time far back must not move the birth time with it.
  auto two_hours_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(file, two_hours_ago);

  EXPECT_FALSE(platform::fs::birth_time(dir.path() / "missing").has_value());
  auto born = platform::fs::birth_time(file);
  ASSERT_TRUE(born.has_value());
  auto mtime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(two_hours_ago));
  if (std::chrono::abs(*born - mtime) < std::chrono::seconds(1))
    GTEST_SKIP() << "this file system keeps no birth time; the modification time stands in";
  EXPECT_GT(*born, before);
  EXPECT_LT(*born, std::chrono::system_clock::now() + std::chrono::minutes(1));
}

}  // namespace
