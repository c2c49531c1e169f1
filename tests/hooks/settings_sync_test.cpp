/*
 * Checks how the YAV path found in a session environment file is carried into the env object of
 * .claude/settings.json. The first two tests cover the pure steps: picking the path out of the
 * file's text, and computing the changed JSON or nothing. The fixture tests then run the whole
 * sync on a temporary home, comparing the line on stderr and the file's bytes. Together they hold
 * the sync to writing only when env is out of date and to leaving a file alone when it cannot be
 * rewritten faithfully.
 */
#include "hooks/settings_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/utf8.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = hooks::settings_sync;
using nlohmann::ordered_json;
using test_support::read_file;
using test_support::write_file;

TEST(ParseYavFromEnvFile, TheLastClosedYavLineCounts) {
  struct Row {
    const char* name;
    const char* content;
    std::optional<std::string> yav;
  };
  // A line counts when it starts with export YAV=" and has its closing quote. So "/new" wins over
  // "/old", the unclosed "/b" falls back to "/a", and YAV_SESSION_ID does not match because the
  // equals sign must follow YAV directly. An empty quoted value is a found value, distinct from
  // nullopt.
  const Row rows[] = {
      {"old then new", "export YAV=\"/old\"\nexport LIVE=\"/old live\"\nexport YAV=\"/new\"\n", "/new"},
      {"crlf", "export YAV=\"/a\"\r\n", "/a"},
      {"unclosed last keeps the earlier", "export YAV=\"/a\"\nexport YAV=\"/b\n", "/a"},
      {"only a session id", "export YAV_SESSION_ID=\"s\"\n", std::nullopt},
      {"text before export", " export YAV=\"/a\"\nx export YAV=\"/b\"\n", std::nullopt},
      {"unquoted", "export YAV=/a\n", std::nullopt},
      {"empty value, no line end", "export YAV=\"\"", ""},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ss::parse_yav_from_env_file(row.content), row.yav);
  }
}

TEST(ComputeSettingsUpdate, BringsEnvUpToDateAndKeepsEverythingElseInPlace) {
  struct Row {
    const char* name;
    const char* before;
    const char* after;  // nullptr: nothing to write
  };
  // An env that is not an object is replaced at its own position, so "z" still follows it; a
  // missing env goes to the end. Existing YAV and LIVE entries are overwritten where they stand. A
  // root that is not an object gives no update.
  const Row rows[] = {
      {"in sync", R"({"env":{"YAV":"X","LIVE":"X live"}})", nullptr},
      {"stale env after permissions", R"({"permissions":{"allow":[]},"env":{"YAV":"old","LIVE":"old live"}})",
       R"({"permissions":{"allow":[]},"env":{"YAV":"X","LIVE":"X live"}})"},
      {"no env", R"({"permissions":{}})", R"({"permissions":{},"env":{"YAV":"X","LIVE":"X live"}})"},
      {"env a text, in its place", R"({"env":"oops","z":1})", R"({"env":{"YAV":"X","LIVE":"X live"},"z":1})"},
      {"env null", R"({"env":null})", R"({"env":{"YAV":"X","LIVE":"X live"}})"},
      {"LIVE missing", R"({"env":{"YAV":"X"}})", R"({"env":{"YAV":"X","LIVE":"X live"}})"},
      {"LIVE not a text", R"({"env":{"YAV":"X","LIVE":1}})", R"({"env":{"YAV":"X","LIVE":"X live"}})"},
      {"other variables keep their places", R"({"env":{"A":"1","LIVE":"old","B":"2","YAV":"old"}})",
       R"({"env":{"A":"1","LIVE":"X live","B":"2","YAV":"X"}})"},
      {"root a list", R"([1])", nullptr},
      {"root a text", R"("x")", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // ordered_json keeps members in the order they were read; the default json type would sort
    // them by key and hide a misplaced one.
    auto got = ss::compute_settings_update(ordered_json::parse(row.before), "X", "X live");
    if (!row.after) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      // Comparing the dumped text makes member order part of the check.
      EXPECT_EQ(got->dump(), row.after);
    }
  }
}

// A home with .claude/settings.json and an environment file naming the executable.
class SettingsSyncTest : public ::testing::Test {
 protected:
  // USERPROFILE has to be unset, since a set one takes precedence over HOME, even when empty. The
  // OTHER line shows that unrelated exports are passed over.
  void SetUp() override {
    env_.unset("USERPROFILE");
    env_.set("HOME", common::utf8::from_path(dir_.path()));
    env_.set("CLAUDE_ENV_FILE", common::utf8::from_path(env_file()));
    write_file(env_file(), "export OTHER=\"1\"\nexport YAV=\"/p/yav\"\n");
  }
  fs::path settings() const { return dir_.path() / ".claude" / "settings.json"; }
  fs::path env_file() const { return dir_.path() / "session.env"; }
  // Runs one sync and returns what it wrote to stderr; an empty result means it had nothing to
  // report.
  std::string sync() {
    testing::internal::CaptureStderr();
    ss::sync_settings_json();
    return testing::internal::GetCapturedStderr();
  }

  test_support::TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the directory still exists.
  test_support::ScopedEnv env_;
};

TEST_F(SettingsSyncTest, RewritesDriftedEntriesKeepingOtherMembersAndTheMode) {
  // The uneven spacing and the tab show that the rewrite normalises layout while values and member
  // order survive.
  write_file(settings(), "{ \"model\" :\t\"opus\",\n\n   \"env\": {\"KEEP\": \"k\", \"YAV\": \"/old\"},"
                         "\"hooks\":{ }, \"list\": [ ] }");
  fs::permissions(settings(), fs::perms::owner_read | fs::perms::owner_write);
  // The mode is read back instead of assumed, because a platform may not represent the requested
  // permissions exactly.
  auto mode = fs::status(settings()).permissions();

  // LIVE is the YAV path with " live" appended. It was absent from the file, so it lands behind
  // YAV at the end of env.
  EXPECT_EQ(sync(), "[yav] synced settings.json env: YAV=/p/yav LIVE=/p/yav live\n");
  EXPECT_EQ(read_file(settings()), "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"KEEP\": \"k\",\n"
                                   "    \"YAV\": \"/p/yav\",\n    \"LIVE\": \"/p/yav live\"\n  },\n"
                                   "  \"hooks\": {},\n  \"list\": []\n}");
  EXPECT_EQ(fs::status(settings()).permissions(), mode);
  // The directory must hold settings.json alone, so no temporary file from the write may remain.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(settings().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // In sync now: neither written nor reported.
  auto before = fs::last_write_time(settings());
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(fs::last_write_time(settings()), before);
}

TEST_F(SettingsSyncTest, AFileItCannotUseIsLeftByteIdentical) {
  struct Row {
    const char* name;
    const char* content;
    const char* line;
  };
  // Comments count as malformed, and so does valid JSON whose root is a list. Bytes that are not
  // UTF-8 get the same line as an absent file.
  const Row rows[] = {
      {"not JSON", "{\"env\": {\"YAV\": \"/old\"},", "[yav] settings.json sync: malformed JSON, skipping\n"},
      {"comments", "// mine\n{\"env\": {}}", "[yav] settings.json sync: malformed JSON, skipping\n"},
      {"a list", "[{\"env\": {}}]", "[yav] settings.json sync: malformed JSON, skipping\n"},
      {"not UTF-8", "{\"a\": \"\xff\"}", "[yav] settings.json sync: file missing, skipping\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(settings(), row.content);
    EXPECT_EQ(sync(), row.line);
    EXPECT_EQ(read_file(settings()), row.content);
  }
}

// Written back from what was read, a member of the user's could lose a value or its spelling:
// then the file stays byte for byte, with one line saying why.
TEST_F(SettingsSyncTest, AMemberARewriteWouldChangeLeavesTheFileAsItIs) {
  struct Row {
    const char* name;
    const char* content;
    const char* line;
  };
  // Each number is compared with the form it would be written in: 1.50 would come back as 1.5, and
  // an integer too large for 64 bits would turn into a floating value. A repeated key is reported
  // with the path of its object, as in "/permissions". No row has an up-to-date env, so a write
  // would otherwise be due.
  const Row rows[] = {
      {"an integer beyond 64 bits", "{\"limit\": 123456789012345678901234567890, \"env\": {}}",
       "[yav] settings.json sync: number 123456789012345678901234567890 would change its form, file left as it is\n"},
      {"a number spelt otherwise", "{\"ratio\": [1, 1.50]}",
       "[yav] settings.json sync: number 1.50 would change its form, file left as it is\n"},
      {"an exponent", "{\"n\": 1e3}", "[yav] settings.json sync: number 1e3 would change its form, file left as it is\n"},
      {"a repeated key", "{\"model\": \"a\", \"model\": \"b\"}",
       "[yav] settings.json sync: repeated key \"model\" in the top level would lose a value, file left as it is\n"},
      {"a repeated key deeper down", "{\"permissions\": {\"allow\": [], \"allow\": [\"Bash\"]}, \"env\": {\"YAV\": \"/old\"}}",
       "[yav] settings.json sync: repeated key \"allow\" in \"/permissions\" would lose a value, file left as it is\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(settings(), row.content);
    EXPECT_EQ(sync(), row.line);
    EXPECT_EQ(read_file(settings()), row.content);
  }

  // Numbers that read back as written, and digits inside texts, are no reason to stop.
  write_file(settings(), "{\"a\": [0, -3, 1.5, 0.1, -0.25, 18446744073709551615, -9223372036854775808],"
                         " \"note\": \"1.50 and 1e3 \\\" 2.0\"}");
  // The two long integers are the largest unsigned and the smallest signed 64-bit values, so both
  // still fit. The text member holds an escaped quote, after which 2.0 must still be seen as part
  // of the text.
  EXPECT_EQ(sync(), "[yav] synced settings.json env: YAV=/p/yav LIVE=/p/yav live\n");
  EXPECT_EQ(read_file(settings()), "{\n  \"a\": [\n    0,\n    -3,\n    1.5,\n    0.1,\n    -0.25,\n"
                                   "    18446744073709551615,\n    -9223372036854775808\n  ],\n"
                                   "  \"note\": \"1.50 and 1e3 \\\" 2.0\",\n  \"env\": {\n"
                                   "    \"YAV\": \"/p/yav\",\n    \"LIVE\": \"/p/yav live\"\n  }\n}");
}

TEST_F(SettingsSyncTest, StopsWithoutHomeFileOrYavLine) {
  EXPECT_EQ(sync(), "[yav] settings.json sync: file missing, skipping\n");
  // An absent settings file is not created by the sync.
  EXPECT_FALSE(fs::exists(settings()));

  write_file(settings(), "{}");
  env_.set("USERPROFILE", "");  // set but empty: no fallback to HOME
  EXPECT_EQ(sync(), "[yav] settings.json sync: no home dir\n");
  env_.unset("USERPROFILE");

  // With no YAV line, or no environment file named at all, there is nothing to sync and the call
  // stays silent, although the settings lack env.
  write_file(env_file(), "export YAV_SESSION_ID=\"s\"\n");
  EXPECT_EQ(sync(), "");
  env_.unset("CLAUDE_ENV_FILE");
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(read_file(settings()), "{}");
}

TEST_F(SettingsSyncTest, ALinkedSettingsFileIsReplacedWhereItLives) {
  if (test_support::windows_binaries()) GTEST_SKIP() << "symbolic links need rights a Windows user may lack";
  fs::path real = dir_.path() / "dotfiles" / "settings.json";
  write_file(real, "{}");
  fs::create_directories(settings().parent_path());
  fs::create_symlink(real, settings());
  EXPECT_EQ(sync(), "[yav] synced settings.json env: YAV=/p/yav LIVE=/p/yav live\n");
  // Renaming a new file over the link itself would leave a plain file here and the real one
  // unchanged; the write has to go to the link's target.
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(read_file(real), "{\n  \"env\": {\n    \"YAV\": \"/p/yav\",\n    \"LIVE\": \"/p/yav live\"\n  }\n}");
}

}  // namespace
