#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <chrono>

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
