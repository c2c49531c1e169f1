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
