/*
 * Checks the text written to a file of shell exports: which values may stand between double
 * quotes, the exact form of the lines, and how they are appended or rewritten among the lines of
 * other writers. Results are compared byte for byte, since those other lines must survive
 * unchanged.
 */
#include "hooks/env_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

namespace ef = hooks::env_file;

TEST(EnvFile, OnlyValuesTheShellCannotReinterpretAreSafe) {
  EXPECT_TRUE(ef::is_safe_path_value("/home/u/.claude/plugins/cache/kdt/1.10.14/yav"));
  EXPECT_TRUE(ef::is_safe_path_value("C:/Users/A B/yav.exe"));
  // Inside double quotes these characters end the string, start an expansion or escape, or break
  // the line. A space is harmless there, so "A B" passes above.
  for (const char* bad : {"a\"b", "a$b", "a`b", "a\\b", "a\nb", "a\rb"}) EXPECT_FALSE(ef::is_safe_path_value(bad)) << bad;
  EXPECT_TRUE(ef::is_safe_session_id("12345678-1234-1234-1234-123456789012"));
  EXPECT_TRUE(ef::is_safe_session_id("1765800000-4242"));
  // The rule for ids is tighter than for paths: a space or an empty value is refused too.
  for (const char* bad : {"\"; rm -rf ~; \"", "", "a b", "$(id)"}) EXPECT_FALSE(ef::is_safe_session_id(bad)) << bad;
}

TEST(EnvFile, LinesHaveTheExportForm) {
  EXPECT_EQ(ef::yav_line("/p/yav"), "export YAV=\"/p/yav\"\n");
  EXPECT_EQ(ef::live_line("/p/yav"), "export LIVE=\"/p/yav live\"\n");
  EXPECT_EQ(ef::session_id_line("s-1"), "export YAV_SESSION_ID=\"s-1\"\n");
}

TEST(EnvFile, AppendNeverExtendsAnotherWritersLastLine) {
  test_support::TempDir dir;
  auto file = dir.path() / "env";
  ASSERT_TRUE(ef::append(file, "export A=\"1\"\n"));
  EXPECT_EQ(test_support::read_file(file), "export A=\"1\"\n");
  // This last line has no newline; append must supply one first, or both exports would run
  // together.
  test_support::write_file(file, "export OTHER=\"x\"");
  ASSERT_TRUE(ef::append(file, "export A=\"1\"\n"));
  EXPECT_EQ(test_support::read_file(file), "export OTHER=\"x\"\nexport A=\"1\"\n");
  // append creates a missing file, as above, but not a missing directory.
  EXPECT_FALSE(ef::append(dir.path() / "missing-dir" / "env", "x\n"));
}

TEST(EnvFile, RewriteReplacesOurLinesAndKeepsTheRestByteForByte) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // A line is ours only if the export starts in its first column and the name matches in full.
  // Each such line is replaced where it stands, so two YAV lines stay two, and it ends in a bare
  // newline even if it had CRLF or no ending.
  const Row rows[] = {
      {"empty", "", ""},
      {"no lines of ours", "export OTHER=\"1\"\r\nx", "export OTHER=\"1\"\r\nx"},
      {"crlf lines of ours", "export YAV=\"/a\"\r\nexport LIVE=\"/a live\"\r\n",
       "export YAV=\"/n\"\nexport LIVE=\"/n live\"\n"},
      {"two YAV lines, last unterminated", "export YAV=\"/a\"\nexport YAV_SESSION_ID=\"s\"\nexport YAV=\"/b\"",
       "export YAV=\"/n\"\nexport YAV_SESSION_ID=\"s\"\nexport YAV=\"/n\"\n"},
      {"lookalikes stay", " export YAV=\"/a\"\nexport YAVX=\"/a\"\nexport LIVELY=1\n",
       " export YAV=\"/a\"\nexport YAVX=\"/a\"\nexport LIVELY=1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ef::rewrite_yav_live(row.in, "/n"), row.out);
  }
}

}  // namespace
