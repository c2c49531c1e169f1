#include "platform/fs.hpp"

#include <gtest/gtest.h>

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

}  // namespace
