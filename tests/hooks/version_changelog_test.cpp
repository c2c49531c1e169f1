/*
 * Checks how a version change is noticed and announced: a sentinel file in the home remembers the
 * last version seen, and a difference from the current version queues one notice. The early tests
 * cover the pieces, namely version parsing, the sentinel, the changelog sections and the text of
 * the notice. The VersionPromptTest cases then run the whole check against a temporary home and
 * plugin root. There version_prompt returns false when it queued a notice and true when it did
 * not, whether nothing changed or a step failed. The remind tests set the sentinel back, which
 * makes the next check see a change again.
 */
#include "hooks/version_changelog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "support/temp_home.hpp"

namespace {

namespace vc = hooks::version_changelog;
using test_support::read_file;
using test_support::write_file;

TEST(VersionChangelog, PlainSemverIsThreeAllDigitParts) {
  // Leading zeros and parts of any digit count pass here; the limit on a part's size belongs to
  // parse_semver_tuple.
  for (const char* yes : {"1.10.10", "0.0.0", "999.999.999", "01.2.3"}) EXPECT_TRUE(vc::is_plain_semver(yes)) << yes;
  // The whole text must match: surrounding spaces, a sign, a suffix, an empty part or a trailing
  // line feed each disqualify it.
  for (const char* no : {"", "1.10", "1.10.10.10", "1.10.x", "1.10.10-rc1", "abc.def.ghi", " 1.10.10", "1.10.10 ",
                         "1..10", ".1.2", "1.2.", "+1.2.3", "1.2.3\n"})
    EXPECT_FALSE(vc::is_plain_semver(no)) << no;
}

// Gives the remind tests a home of their own, so the sentinel they overwrite is a temporary one.
class VersionRemindTest : public test_support::TempHomeTest {};

TEST_F(VersionRemindTest, RollsTheSentinelBackToExactlyTheOldVersion) {
  write_file(home() / "last-seen-version.json", R"({"version":"1.10.14"})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vc::run_version_remind("1.10.9"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The file holds exactly this object, without spaces or a final line feed.
  EXPECT_EQ(read_file(home() / "last-seen-version.json"), R"({"version":"1.10.9"})");
  // Nothing but the sentinel is left behind (no temporary file).
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(VersionRemindTest, RefusesAVersionThatIsNotXYZAndLeavesTheSentinel) {
  write_file(home() / "last-seen-version.json", R"({"version":"1.10.14"})");
  // The version is checked before anything is written, so a refused one leaves "1.10.14" in place.
  // The empty text is refused like the others.
  for (const char* bad : {"1.10", "1.10.9-rc1", ""}) {
    SCOPED_TRACE(bad);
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
  // The inner "keep" makes the directory non-empty, so a rename cannot simply replace it. The
  // failure must come back as status 1 with a message, not as an exception.
  EXPECT_EQ(vc::run_version_remind("1.10.9"), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("error: write sentinel: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  // What stood in the way must survive the failed write.
  EXPECT_TRUE(std::filesystem::is_directory(home() / "last-seen-version.json" / "keep"));
}


// The block exactly as the model is to receive it, for 1.10.9 -> 1.10.10 with a changelog read.
constexpr std::string_view kGoldenRead = R"golden(<kdt-version-changelog>
  <old>1.10.9</old>
  <new>1.10.10</new>
  <old_date>2026-05-15</old_date>
  <new_date>2026-05-16</new_date>
  <step_count>1</step_count>
  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>
  <instructions>
Render an AskUserQuestion to confirm whether the user wants to see the changelog for this KDT plugin update.

Before invoking AskUserQuestion, write one short pre-question line that names the version transition (and dates if both <old_date> and <new_date> are non-empty), e.g. "KDT plugin updated v1.10.9 → v1.10.10. Print changelog?" (released 2026-05-15 → released 2026-05-16).

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Yes, full changelog" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 section where 1.10.9 < version <= 1.10.10, verbatim markdown (preserve the original H2 lines, bullet structure, and any H3 subsections). Render in the order they appear in the file (newest first). Do not summarize, do not paraphrase.

  2. "Yes, highlights only" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 highlight bullets across the H2 sections where 1.10.9 < version <= 1.10.10. Pick 2-5 most impactful feature adds and fixes across the range. Prefer items that change user-facing behavior. Skip purely-internal refactors and test-only changes. Append exactly this pointer at the end: "See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail."

  3. "Skip" — On selection: take no action. Acknowledge briefly ("OK, skipping.") and continue with the user's prior intent.

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as "Skip".

When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering applies: "Yes, full changelog" prints ALL interim H2 sections (not just the endpoints).

After completing the user's choice, return control to whatever the user was working on before this prompt.
  </instructions>
</kdt-version-changelog>)golden";

// The block without a changelog, for 1.8.3 -> 1.10.0.
constexpr std::string_view kGoldenUnread = R"golden(<kdt-version-changelog>
  <old>1.8.3</old>
  <new>1.10.0</new>
  <old_date></old_date>
  <new_date></new_date>
  <step_count>2</step_count>
  <changelog_path>NOT_RESOLVED</changelog_path>
  <instructions>
Render an AskUserQuestion to confirm whether the user wants to acknowledge the KDT plugin update.

The detailed changelog is NOT available right now — $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable at hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.

Before invoking AskUserQuestion, write one short pre-question line such as: "KDT plugin updated v1.8.3 → v1.10.0. Detailed changelog not available right now."

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Yes, full changelog" — On selection: respond briefly that the changelog file is not available right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.

  2. "Yes, highlights only" — On selection: respond briefly that the changelog file is not available right now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.

  3. "Skip" — On selection: take no action. Acknowledge briefly ("OK, skipping.") and continue with the user's prior intent.

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as "Skip".

After completing the user's choice, return control to whatever the user was working on before this prompt.
  </instructions>
</kdt-version-changelog>)golden";

TEST(VersionChangelog, SemverTupleNeedsAPlainVersionWithPartsOf32Bits) {
  struct Row {
    const char* text;
    std::optional<vc::Triple> want;
  };
  // 4294967295 is the largest 32-bit value and is accepted in any place it is tried; one more,
  // 4294967296, gives nullopt instead of wrapping round to 0. Leading zeros fall away, so
  // "01.002.3" becomes {1, 2, 3}.
  for (const Row& row : std::initializer_list<Row>{
           {"1.10.14", vc::Triple{1, 10, 14}},
           {"01.002.3", vc::Triple{1, 2, 3}},
           {"4294967295.0.4294967295", vc::Triple{4294967295u, 0, 4294967295u}},
           {"4294967296.0.0", std::nullopt},
           {"0.0.99999999999", std::nullopt},
           {"1.10", std::nullopt},
           {"1.10.x", std::nullopt},
       }) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(vc::parse_semver_tuple(row.text), row.want);
  }
  // Parts compare as numbers from the left: 9 is below 10, which settles it before 99 and 0 are
  // looked at. As text, "1.9.99" would sort above "1.10.0".
  EXPECT_LT((vc::Triple{1, 9, 99}), (vc::Triple{1, 10, 0}));
  EXPECT_LT((vc::Triple{1, 10, 14}), (vc::Triple{2, 0, 0}));
}

TEST(VersionChangelog, TheOverrideCountsOnlyAsAPlainVersion) {
  test_support::ScopedEnv env;
  struct Row {
    // nullopt stands for a variable that is not set, which the table keeps apart from one set to
    // the empty text.
    std::optional<std::string> override_value;
    std::string want;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"1.99.99", "1.99.99"},
           {std::nullopt, YAV_VERSION},
           {"", YAV_VERSION},
           // Anything else never reaches the sentinel or a block.
           {"1.99", YAV_VERSION},
           {"1.99.99\"}", YAV_VERSION},
       }) {
    SCOPED_TRACE(row.override_value.value_or("(unset)"));
    if (row.override_value) env.set("KDT_OVERRIDE_PKG_VERSION", *row.override_value);
    else env.unset("KDT_OVERRIDE_PKG_VERSION");
    // Any override that is not plain X.Y.Z falls back to the built-in YAV_VERSION. The row with a
    // quote and a brace matters because the version is written inside the sentinel's JSON.
    EXPECT_EQ(vc::current_version(), row.want);
  }
}

// Each test starts with a home that has no sentinel yet.
class SentinelTest : public test_support::TempHomeTest {};

TEST_F(SentinelTest, ReadsOnlyAPlainVersionFromAJsonObject) {
  EXPECT_EQ(vc::read_sentinel(), std::nullopt) << "no file";
  struct Row {
    const char* contents;
    std::optional<std::string> want;
  };
  // Other members and loose spacing are accepted, but the version must be a JSON string of plain
  // X.Y.Z form. The number 11010, a list, broken JSON and an empty file all read as no version,
  // just like a missing file.
  for (const Row& row : std::initializer_list<Row>{
           {R"({"version":"1.10.10"})", "1.10.10"},
           {R"({ "other": [1, 2], "version" : "0.9.3" })", "0.9.3"},
           {R"({"version":"1.10"})", std::nullopt},
           {R"({"version":"abc"})", std::nullopt},
           {R"({"version":"1.10.10-rc1"})", std::nullopt},
           {R"({"version":"1.10.10.10"})", std::nullopt},
           {R"({"version":11010})", std::nullopt},
           {R"({"other":"x"})", std::nullopt},
           {R"(["1.10.10"])", std::nullopt},
           {"not json", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(row.contents);
    write_file(home() / "last-seen-version.json", row.contents);
    EXPECT_EQ(vc::read_sentinel(), row.want);
  }
  // The last row left an empty file behind, so this also shows that a write replaces unusable
  // content.
  ASSERT_TRUE(vc::write_sentinel("1.10.10"));
  EXPECT_EQ(vc::read_sentinel(), "1.10.10");
}

TEST(VersionChangelog, ReleaseHeadings) {
  struct Row {
    const char* line;
    std::optional<std::pair<vc::Triple, std::string>> want;
  };
  // Builds the expected result of a matching line; the rows that should not match use nullopt.
  const auto heading = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, const char* date) {
    return std::optional{std::pair{vc::Triple{a, b, c}, std::string(date)}};
  };
  // A heading is "## [X.Y.Z] - YYYY-MM-DD" at the start of the line. What may differ is a byte
  // order mark in front and blanks, tabs or a carriage return behind. The date's shape is strict,
  // so "2026-5-16" and "2026/05/16" fail, and a version part beyond 32 bits fails as it does in
  // parse_semver_tuple.
  for (const Row& row : std::initializer_list<Row>{
           {"## [1.10.10] - 2026-05-16", heading(1, 10, 10, "2026-05-16")},
           {"## [0.9.3] - 2025-12-01", heading(0, 9, 3, "2025-12-01")},
           {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", heading(1, 10, 10, "2026-05-16")},
           {"## [1.10.10] - 2026-05-16  \t", heading(1, 10, 10, "2026-05-16")},
           {"## [1.10.10] - 2026-05-16\r", heading(1, 10, 10, "2026-05-16")},
           {"# [1.10.10] - 2026-05-16", std::nullopt},
           {"### [1.10.10] - 2026-05-16", std::nullopt},
           {" ## [1.10.10] - 2026-05-16", std::nullopt},
           {"## [1.10.10]", std::nullopt},
           {"## ", std::nullopt},
           {"## [Unreleased]", std::nullopt},
           {"## [1.10] - 2026-05-16", std::nullopt},
           {"## [1] - 2026-05-16", std::nullopt},
           {"## [1.10.10-rc1] - 2026-05-16", std::nullopt},
           {"## [ 1.10.10 ] - 2026-05-16", std::nullopt},
           {"## [1.10.10] - 2026/05/16", std::nullopt},
           {"## [1.10.10] - 2026-05-16 (yanked)", std::nullopt},
           {"## [1.10.10] -2026-05-16", std::nullopt},
           {"## [1.10.10] - 2026-5-16", std::nullopt},
           {"## [4294967296.0.0] - 2026-05-16", std::nullopt},
           {"[1.10.10]: https://example.com/compare", std::nullopt},
       }) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(vc::parse_h2(row.line), row.want);
  }
}

TEST(VersionChangelog, SectionsInFileOrderWithTheirBodiesVerbatim) {
  // Mixes both line endings, a byte order mark, a preamble and an [Unreleased] heading. Only the
  // three lines that parse_h2 accepts open a section; the text before the first one is dropped.
  const std::string text =
      "\xEF\xBB\xBF# Changelog\r\n"
      "Preamble that belongs to no release.\r\n"
      "## [1.10.10] - 2026-05-16\r\n"
      "- Bullet one\r\n"
      "\r\n"
      "### Fixed\r\n"
      "- Bullet two\r\n"
      "## [Unreleased]\r\n"
      "## [1.10.9] - 2026-05-15\n"
      "- Nine\n"
      "## [1.10.5] - 2026-05-11\n"
      "- Five\n";
  auto entries = vc::parse_changelog(text);
  ASSERT_EQ(entries.size(), 3u);
  // Entries stay in the order of the file, here newest first.
  EXPECT_EQ(entries[0].version, (vc::Triple{1, 10, 10}));
  EXPECT_EQ(entries[1].version, (vc::Triple{1, 10, 9}));
  EXPECT_EQ(entries[2].version, (vc::Triple{1, 10, 5}));
  EXPECT_EQ(entries[0].date, "2026-05-16");
  // Carriage returns go with their line feeds; a look-alike heading stays in the body above it.
  EXPECT_EQ(entries[0].body, "- Bullet one\n\n### Fixed\n- Bullet two\n## [Unreleased]");
  EXPECT_EQ(entries[1].body, "- Nine");
  EXPECT_EQ(entries[2].body, "- Five");  // the final line feed makes no empty line

  // A section whose heading is followed at once by the next heading, or by the end of the text, is
  // kept with an empty body.
  auto bare = vc::parse_changelog("## [1.0.0] - 2026-01-01\n## [0.9.0] - 2025-12-01");
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].body, "");
  EXPECT_EQ(bare[1].body, "");
  EXPECT_TRUE(vc::parse_changelog("# Changelog\nno releases yet\n").empty());
}

TEST(VersionChangelog, SectionsBetweenAreAboveOldAtMostNewAscending) {
  // The sections are deliberately out of order, and 1.10.6 appears twice with different bodies to
  // show whether the sort is stable.
  auto entries = vc::parse_changelog(
      "## [1.10.8] - 2026-05-14\n8\n## [1.10.6] - 2026-05-12\nsix-a\n## [1.10.7] - 2026-05-13\n7\n"
      "## [1.10.5] - 2026-05-11\n5\n## [1.10.6] - 2026-05-12\nsix-b\n");
  // The lower bound is excluded and the upper one included: 1.10.5 and 1.10.8 drop out, leaving
  // both 1.10.6 sections and 1.10.7.
  auto between = vc::sections_between(entries, {1, 10, 5}, {1, 10, 7});
  ASSERT_EQ(between.size(), 3u);
  EXPECT_EQ(between[0].body, "six-a");
  EXPECT_EQ(between[1].body, "six-b");  // equal versions keep file order
  EXPECT_EQ(between[2].body, "7");
  // With the old version above the new one, no version can satisfy both bounds, so a downgrade
  // gives an empty list.
  EXPECT_TRUE(vc::sections_between(entries, {1, 10, 8}, {1, 10, 5}).empty());
}

TEST(VersionChangelog, TheBlockByteForByte) {
  EXPECT_EQ(vc::build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true), kGoldenRead);
  // Missing dates become empty elements, and the false flag switches to the instructions that
  // forbid reading the changelog, with NOT_RESOLVED as its path.
  EXPECT_EQ(vc::build_block_reason("1.8.3", "1.10.0", std::nullopt, std::nullopt, 2, false), kGoldenUnread);
}

TEST(VersionChangelog, TheBlockVariesOnlyInItsPlaces) {
  std::string many = vc::build_block_reason("1.10.9", "1.10.14", "2026-05-15", "2026-05-20", 5, true);
  EXPECT_NE(many.find("<step_count>5</step_count>"), std::string::npos);
  // A count other than 1 is named in the example question, here "(5 versions)"; the golden block
  // for a count of 1 has no such words.
  EXPECT_NE(many.find("e.g. \"KDT plugin updated v1.10.9 \u2192 v1.10.14 (5 versions). Print changelog?\" (released "
                      "2026-05-15 \u2192 released 2026-05-20)."),
            std::string::npos);
  // Zero is treated like a plural count, not like a single step.
  std::string zero = vc::build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 0, true);
  EXPECT_NE(zero.find("<step_count>0</step_count>"), std::string::npos);
  EXPECT_NE(zero.find("(0 versions)"), std::string::npos);
  // One date alone gives no dates suffix.
  std::string one_date = vc::build_block_reason("1.10.9", "1.10.10", std::nullopt, "2026-05-16", 1, true);
  // The known date still appears in its own element even though the question leaves both dates
  // out.
  EXPECT_NE(one_date.find("<old_date></old_date>\n  <new_date>2026-05-16</new_date>"), std::string::npos);
  // The full stop directly after the closing quote shows that no "(released ...)" part was put
  // between them.
  EXPECT_NE(one_date.find("Print changelog?\"."), std::string::npos);
  std::string unread = vc::build_block_reason("1.10.9", "1.10.14", std::nullopt, std::nullopt, 3, false);
  // The unread block may mention the path, but must not contain the instruction to read it.
  EXPECT_EQ(unread.find("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"), std::string::npos);
  // No "{}" placeholder may be left unfilled in any variant.
  for (const std::string& block : {many, zero, one_date, unread}) EXPECT_EQ(block.find("{}"), std::string::npos);
}

// A temporary home, a perch "me" to queue into, and a plugin root whose changelog a test may write.
class VersionPromptTest : public test_support::TempHomeTest {
 protected:
  // The base SetUp comes first because it prepares the home. The override is cleared so that a
  // value from the surrounding environment cannot decide the current version.
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.set("CLAUDE_PLUGIN_ROOT", common::utf8::from_path(plugin_.path()));
    env_.unset("KDT_OVERRIDE_PKG_VERSION");
  }
  // Puts the check between two versions: the sentinel says seen, the override says current. It
  // needs a sentinel path that is free or a regular file.
  void versions(const std::string& seen, const std::string& current) {
    write_file(home() / "last-seen-version.json", "{\"version\":\"" + seen + "\"}");
    env_.set("KDT_OVERRIDE_PKG_VERSION", current);
  }
  void changelog(const std::string& text) { write_file(plugin_.path() / "CHANGELOG.md", text); }
  // Returns the messages waiting for "me" without taking them, so it can be called repeatedly.
  // Without a database file the queue counts as empty and is not opened; a failed read marks the
  // test as failed and yields an empty list.
  std::vector<common::spool::SpooledMessage> queued() {
    if (!std::filesystem::exists(home() / "yavery" / "me" / "spool.db")) return {};
    auto rows = common::spool::peek_all("me", home() / "yavery");
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<common::spool::SpooledMessage>{});
  }
  // Returns the raw text of the sentinel, so tests compare the exact bytes and not just the
  // version.
  std::optional<std::string> sentinel() { return read_file(home() / "last-seen-version.json"); }

  // Separate from the home, so a changelog written here does not end up beside the sentinel.
  test_support::TempDir plugin_;
};

TEST_F(VersionPromptTest, FirstCheckRemembersTheVersionSilently) {
  // SetUp left the override unset, so the version to remember is the built-in one.
  const std::string remembered = std::string(R"({"version":")") + YAV_VERSION + "\"}";
  EXPECT_TRUE(vc::version_prompt("me"));
  EXPECT_EQ(sentinel(), remembered);
  EXPECT_TRUE(queued().empty());
  // An unusable sentinel counts as a first check too.
  write_file(home() / "last-seen-version.json", R"({"version":"1.10"})");
  // "1.10" is not a plain version, so there is no old version to announce a change from. The file
  // is simply overwritten with the current one.
  EXPECT_TRUE(vc::version_prompt("me"));
  EXPECT_EQ(sentinel(), remembered);
  EXPECT_TRUE(vc::version_prompt("me")) << "unchanged";
  EXPECT_TRUE(queued().empty());
}

TEST_F(VersionPromptTest, AnUpdateQueuesOneDeferredNoticeFromTheChangelog) {
  versions("1.10.9", "1.10.10");
  changelog(
      "# Changelog\n## [1.10.10] - 2026-05-16\n- ten\n## [1.10.9] - 2026-05-15\n- nine\n"
      "## [1.10.5] - 2026-05-11\n- five\n");
  // False reports that a notice was queued; by then the sentinel already holds the new version.
  EXPECT_FALSE(vc::version_prompt("me"));
  EXPECT_EQ(sentinel(), R"({"version":"1.10.10"})");
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "version-change");
  // One section, 1.10.10, lies above 1.10.9, hence a step count of 1. The dates come from the
  // headings of the two versions themselves.
  EXPECT_EQ(rows[0].body, kGoldenRead);
  // Deferred: only the hooks take it, no listener is woken for it.
  EXPECT_EQ(common::spool::pending_count_non_deferred("me", home() / "yavery"), 0);
  // Once only.
  EXPECT_TRUE(vc::version_prompt("me"));
  // The sentinel now equals the current version, so the second check finds no change and the queue
  // does not grow.
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(VersionPromptTest, StepCountAndDatesFollowTheChangelogOrTheMinorNumbers) {
  struct Row {
    const char* name;
    std::string seen, current;
    std::optional<std::string> changelog;
    std::string step, old_date, new_date, path;
  };
  const std::string log =
      "## [2.0.0] - 2026-06-01\n## [1.10.14] - 2026-05-20\n## [1.10.12] - 2026-05-18\n## [1.10.9] - 2026-05-15\n";
  // Without a readable changelog the count is the difference of the minor numbers, 10 - 8 = 2 for
  // 1.8.3 to 1.10.0, and 1 for a patch, a new major or a downgrade. With one, the sections in the
  // range are counted: 1.10.12, 1.10.14 and 2.0.0 make 3. From 1.10.10 to 1.10.13 only 1.10.12
  // counts, and both dates stay empty because neither endpoint has a heading. A changelog that is
  // not UTF-8 counts as unread, even though its first heading is well formed.
  for (const Row& row : std::initializer_list<Row>{
           {"minor steps", "1.8.3", "1.10.0", std::nullopt, "2", "", "", "NOT_RESOLVED"},
           {"patch only", "1.10.9", "1.10.14", std::nullopt, "1", "", "", "NOT_RESOLVED"},
           {"new major", "1.10.14", "2.0.0", std::nullopt, "1", "", "", "NOT_RESOLVED"},
           {"downgrade", "1.10.14", "1.10.9", std::nullopt, "1", "", "", "NOT_RESOLVED"},
           {"sections counted", "1.10.9", "2.0.0", log, "3", "2026-05-15", "2026-06-01",
            "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md"},
           {"unlisted endpoints", "1.10.10", "1.10.13", log, "1", "", "", "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md"},
           {"downgrade with log", "2.0.0", "1.10.9", log, "1", "2026-06-01", "2026-05-15",
            "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md"},
           {"not UTF-8", "1.8.3", "1.10.0", std::string("## [1.9.0] - 2026-01-01\n\xFF\n"), "2", "", "",
            "NOT_RESOLVED"},
       }) {
    SCOPED_TRACE(row.name);
    // Each row must start with an empty queue and no changelog, otherwise the previous row's
    // notice or dates would show up in this one.
    std::filesystem::remove_all(home() / "yavery");
    std::filesystem::remove(plugin_.path() / "CHANGELOG.md");
    if (row.changelog) changelog(*row.changelog);
    versions(row.seen, row.current);
    EXPECT_FALSE(vc::version_prompt("me"));
    auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    // The check goes by the metadata elements alone; the full wording is pinned by the golden
    // blocks.
    const std::string& body = rows[0].body;
    EXPECT_NE(body.find("<step_count>" + row.step + "</step_count>"), std::string::npos) << body.substr(0, 300);
    EXPECT_NE(body.find("<old_date>" + row.old_date + "</old_date>"), std::string::npos);
    EXPECT_NE(body.find("<new_date>" + row.new_date + "</new_date>"), std::string::npos);
    EXPECT_NE(body.find("<changelog_path>" + row.path + "</changelog_path>"), std::string::npos);
  }
}

TEST_F(VersionPromptTest, WithoutAPluginRootOrARegularFileTheChangelogIsUnread) {
  versions("1.8.3", "1.10.0");
  std::filesystem::create_directories(plugin_.path() / "CHANGELOG.md");  // a directory, not a file
  EXPECT_FALSE(vc::version_prompt("me"));
  // The first check moved the sentinel to 1.10.0. It has to be set back to 1.8.3, or the second
  // check would see no change and queue nothing.
  versions("1.8.3", "1.10.0");
  // An empty plugin root is handled as if there were no changelog to read.
  env_.set("CLAUDE_PLUGIN_ROOT", "");
  EXPECT_FALSE(vc::version_prompt("me"));
  auto rows = queued();
  ASSERT_EQ(rows.size(), 2u);
  // Both causes lead to the same block, with the step count of 2 taken from the minor numbers.
  EXPECT_EQ(rows[0].body, kGoldenUnread);
  EXPECT_EQ(rows[1].body, kGoldenUnread);
}

TEST_F(VersionPromptTest, FailuresQueueNothingAndTheNextCheckTriesAgain) {
  // The sentinel cannot be written: no notice (the next check tries again).
  versions("1.10.9", "1.10.14");
  // versions() has just written the sentinel as a file, which must go before a non-empty directory
  // can block its path.
  std::filesystem::remove(home() / "last-seen-version.json");
  std::filesystem::create_directories(home() / "last-seen-version.json" / "keep");
  EXPECT_TRUE(vc::version_prompt("me"));
  EXPECT_TRUE(queued().empty());
  // Clears the obstacle, so that versions() can write a regular sentinel again.
  std::filesystem::remove_all(home() / "last-seen-version.json");

  // The queue refuses the perch: one line, and the sentinel stays, so the next check tries again.
  versions("1.10.9", "1.10.14");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(vc::version_prompt("../me"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("version-change: failed to enqueue yav message: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  // The first line feed is also the last character, so the report is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(sentinel(), R"({"version":"1.10.9"})");
  // Joined to the yavery directory, "../me" would point here; the refusal must come before
  // anything is created outside the queue's own directory.
  EXPECT_FALSE(std::filesystem::exists(home() / "me"));
  // The same change is announced once the perch is valid, and the sentinel moves on only now.
  EXPECT_FALSE(vc::version_prompt("me"));
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(sentinel(), R"({"version":"1.10.14"})");
}

}  // namespace
