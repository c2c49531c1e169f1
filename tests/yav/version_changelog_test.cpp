/*
 * Checks the rule for a plain X.Y.Z version and the command that stores one in
 * last-seen-version.json in the home directory. A bad argument is refused before the file is
 * touched. Each outcome is judged by the status, the captured stderr and what is left on disk.
 */
#include "yav/version_changelog.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace {

namespace vc = yav::version_changelog;
using test_support::read_file;
using test_support::write_file;

TEST(VersionChangelog, PlainSemverIsThreeAllDigitParts) {
  for (const char* yes : {"1.10.10", "0.0.0", "999.999.999", "01.2.3"}) EXPECT_TRUE(vc::is_plain_semver(yes)) << yes;
  // Only the shape counts: leading zeros pass above, while a sign, an empty part, white space or a
  // final line feed fails.
  for (const char* no : {"", "1.10", "1.10.10.10", "1.10.x", "1.10.10-rc1", "abc.def.ghi", " 1.10.10", "1.10.10 ",
                         "1..10", ".1.2", "1.2.", "+1.2.3", "1.2.3\n"})
    EXPECT_FALSE(vc::is_plain_semver(no)) << no;
}

class VersionRemindTest : public test_support::TempHomeTest {};

TEST_F(VersionRemindTest, RollsTheSentinelBackToExactlyTheOldVersion) {
  // Going from 1.10.14 to 1.10.9 makes the text one byte shorter, so the exact comparison below
  // would also catch leftover bytes.
  write_file(home() / "last-seen-version.json", R"({"version":"1.10.14"})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vc::run_version_remind("1.10.9"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(home() / "last-seen-version.json"), R"({"version":"1.10.9"})");
  // Nothing but the sentinel is left behind (no temporary file).
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(VersionRemindTest, RefusesAVersionThatIsNotXYZAndLeavesTheSentinel) {
  write_file(home() / "last-seen-version.json", R"({"version":"1.10.14"})");
  for (const char* bad : {"1.10", "1.10.9-rc1", ""}) {
    SCOPED_TRACE(bad);
    // GoogleTest allows one stderr capture at a time, so each pass must fetch its text before the
    // next begins.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vc::run_version_remind(bad), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: <old version> must match X.Y.Z semver\n");
    EXPECT_EQ(read_file(home() / "last-seen-version.json"), R"({"version":"1.10.14"})");
  }
}

TEST_F(VersionRemindTest, AFailedWriteIsReportedWithStatusOne) {
  // A directory where the sentinel should be: the rename over it fails.
  std::filesystem::create_directories(home() / "last-seen-version.json" / "keep");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vc::run_version_remind("1.10.9"), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("error: write sentinel: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  // The failed write must not have removed or emptied what stood in its way.
  EXPECT_TRUE(std::filesystem::is_directory(home() / "last-seen-version.json" / "keep"));
}

}  // namespace
