#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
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

// Claimers race for one file while it is written again as soon as it is gone: each version is
// taken by exactly one claimer, and none is removed unclaimed.
TEST(RenameNoReplace, RacingClaimersTakeEachVersionOnce) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  const fs::path drop = dir.path() / "drop";
  constexpr int kVersions = 300;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kVersions; ++i) {
      while (fs::exists(drop)) std::this_thread::yield();
      test_support::write_file(dir.path() / "tmp", std::to_string(i));
      fs::rename(dir.path() / "tmp", drop);
    }
    writing = false;
  });
  std::atomic<int> next{0};
  std::vector<std::thread> claimers;
  for (int t = 0; t < 3; ++t)
    claimers.emplace_back([&] {
      while (writing || fs::exists(drop))
        (void)platform::fs::rename_no_replace(drop, dir.path() / ("claimed-" + std::to_string(next++)));
    });
  writer.join();
  for (auto& c : claimers) c.join();
  std::multiset<std::string> taken;
  fs::path one_claimed;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("claimed-")) {
      taken.insert(test_support::read_file(entry.path()).value_or("?"));
      one_claimed = entry.path();
    }
  ASSERT_EQ(taken.size(), static_cast<size_t>(kVersions));
  for (int i = 0; i < kVersions; ++i) EXPECT_EQ(taken.count(std::to_string(i)), 1u) << i;
  // An existing target is never replaced.
  test_support::write_file(drop, "new");
  EXPECT_TRUE(platform::fs::rename_no_replace(drop, one_claimed));
  EXPECT_EQ(test_support::read_file(drop), "new");
}

// A link planted at a marker's or a temporary file's name must never redirect the write.
TEST(LinkSafeWrites, APlantedLinkIsNeverFollowed) {
  test_support::TempDir dir;
  const auto target = dir.path() / "precious";
  test_support::write_file(target, "keep me");
  std::error_code ec;
  std::filesystem::create_symlink(target, dir.path() / "marker", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::filesystem::create_symlink(target, dir.path() / "new.tmp", ec);
  ASSERT_FALSE(ec);

  EXPECT_FALSE(platform::fs::touch_marker(dir.path() / "marker"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "marker"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "marker"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "marker"), 0u);

  EXPECT_TRUE(platform::fs::write_new_file(dir.path() / "new.tmp", "attacker wants this", false));
  EXPECT_EQ(test_support::read_file(target), "keep me");
}

TEST(LinkSafeWrites, MarkersAreCreatedOrEmptiedAndNewFilesWrittenWhole) {
  test_support::TempDir dir;
  EXPECT_FALSE(platform::fs::touch_marker(dir.path() / "m"));
  test_support::write_file(dir.path() / "m", "stale");
  EXPECT_FALSE(platform::fs::touch_marker(dir.path() / "m"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "m"), 0u);
  EXPECT_TRUE(platform::fs::touch_marker(dir.path() / "missing" / "m"));

  EXPECT_FALSE(platform::fs::write_new_file(dir.path() / "n", "whole", true));
  EXPECT_EQ(test_support::read_file(dir.path() / "n"), "whole");
  // An existing name is never overwritten.
  EXPECT_TRUE(platform::fs::write_new_file(dir.path() / "n", "again", true));
  EXPECT_EQ(test_support::read_file(dir.path() / "n"), "whole");
}

}  // namespace
