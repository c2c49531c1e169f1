/*
 * Tests the text an agent receives when its stored context is downloaded. The parts come in a
 * fixed order: memory format, the stamp from the context's front matter, the current stamp, the
 * drift directive where it applies, and the body, with a pending drop appended. The tests place
 * the files by hand in a temporary home and project and compare the resulting payload. The last
 * one uses the variant for injection, which works from the current directory and leaves the pulse
 * log out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/utf8.hpp"
#include "live/context.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using live::context::download_payload_in;

// The full text is written out again here, so a change to the constant in the code fails a test
// instead of passing unnoticed.
const std::string kDirective =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT be offered.\n"
    "-->\n";

// Git hidden, machine HOST1, a project directory "proj": the current stamp is exactly
// machine and project, and both counts are 0.
class DownloadTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(home() / "empty-bin");
    env_.set("PATH", common::utf8::from_path(home() / "empty-bin"));
    env_.set("COMPUTERNAME", "HOST1");
    fs::create_directories(project());
  }
  fs::path project() const { return project_.path() / "proj"; }
  fs::path psyches() const { return home() / "psyches" / "tracked"; }
  std::optional<std::string> payload() { return download_payload_in("alpha", project()); }

  test_support::TempDir project_;
};

// The expected payloads all contain this tag, also when the context has no front matter to compare
// it with.
const std::string kCurrent = "<current machine=\"HOST1\" project=\"proj\" commits_since=\"0\" commits_unpulled=\"0\"/>\n";

TEST_F(DownloadTest, BlocksInOrder) {
  struct Row {
    const char* name;
    // An empty optional means that the file is not written; in want it means that there is no
    // payload at all.
    std::optional<std::string> memformat, context;
    bool suppressed;
    std::optional<std::string> want;
  };
  // With git hidden the current stamp has no branch and no commit, so these two lines cannot match
  // it.
  const std::string stale = "---\nmachine: HOST1\nproject: proj\nbranch: old-branch\nhead_sha: 0000000000\n---\n";
  const std::string stale_tag =
      "<psyche-stamp machine=\"HOST1\" project=\"proj\" branch=\"old-branch\" head_sha=\"0000000000\"/>\n";
  // The directive appears when the project is the same and another part of the stamp differs, so
  // OTHER with proj brings it. A different project does not, although its machine and branch
  // differ as well. The memory format is passed on as stored: "<m/>" without a line end is
  // followed directly by its closing tag.
  const Row rows[] = {
      {"nothing stored", {}, {}, false, std::nullopt},
      {"memory format only", "<m/>", {}, false, "<memformat>\n<m/></memformat>\n\n" + kCurrent},
      {"context without front matter", {}, "## Status\nrunning\n", false, kCurrent + "## Status\nrunning\n"},
      {"all three, no drift", "<m/>\n", "---\nmachine: HOST1\nproject: proj\n---\n# body heading\nbody content\n", false,
       "<memformat>\n<m/>\n</memformat>\n\n<psyche-stamp machine=\"HOST1\" project=\"proj\"/>\n" + kCurrent +
           "# body heading\nbody content\n"},
      {"same project, stale branch and commit", {}, stale + "b\n", false, stale_tag + kCurrent + kDirective + "b\n"},
      {"the same, suppressed", {}, stale + "b\n", true, stale_tag + kCurrent + "b\n"},
      {"another machine", {}, "---\nmachine: OTHER\nproject: proj\n---\nb\n", false,
       "<psyche-stamp machine=\"OTHER\" project=\"proj\"/>\n" + kCurrent + kDirective + "b\n"},
      {"another project", {}, "---\nmachine: OTHER\nproject: elsewhere\nbranch: x\n---\nb\n", false,
       "<psyche-stamp machine=\"OTHER\" project=\"elsewhere\" branch=\"x\"/>\n" + kCurrent + "b\n"},
      {"front matter and an empty body", {}, "---\nmachine: HOST1\nproject: proj\n---\n", false,
       "<psyche-stamp machine=\"HOST1\" project=\"proj\"/>\n" + kCurrent},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(psyches());
    // A suppression left by one row would silence the directive that a later row for the same
    // project expects.
    fs::remove_all(home() / "suppressions");
    fs::create_directories(psyches());
    if (row.memformat) test_support::write_file(psyches() / "alpha-memformat.xml", *row.memformat);
    if (row.context) test_support::write_file(psyches() / "alpha.md", *row.context);
    // ASSERT_TRUE expands to an if with an else, so the braces keep it apart from the outer if.
    if (row.suppressed) { ASSERT_TRUE(live::context::suppress_drift_result("alpha", "proj").has_value()); }
    EXPECT_EQ(payload(), row.want);
  }
}

// The marker's name alone counts, wherever a link of that name leads. Suppressing must succeed,
// keep the link and write nothing through it.
TEST_F(DownloadTest, ALinkAtTheMarkersNameSuppressesAsTheSuppressionSaid) {
  test_support::write_file(psyches() / "alpha.md",
                           "---\nmachine: HOST1\nproject: proj\nbranch: old-branch\nhead_sha: 0000000000\n---\nb\n");
  test_support::write_file(home() / "elsewhere.txt", "x");
  const fs::path marker = live::context::suppression_marker_path("alpha", "proj");
  // The first target does not exist, so a check that follows links would find no marker. The
  // second does exist, and its "x" must survive.
  for (const fs::path& target : {home() / "nowhere", home() / "elsewhere.txt"}) {
    SCOPED_TRACE(target.filename().string());
    fs::remove(marker);
    std::error_code ec;
    fs::create_symlink(target, marker, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    ASSERT_TRUE(live::context::suppress_drift_result("alpha", "proj").has_value());
    auto p = payload();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->find(kDirective), std::string::npos) << *p;
    EXPECT_TRUE(fs::is_symlink(marker)) << "left as it was";
  }
  EXPECT_EQ(test_support::read_file(home() / "elsewhere.txt"), "x");
}

TEST_F(DownloadTest, DirectiveIsTwelveLinesOf472Bytes) {
  EXPECT_EQ(live::context::DRIFT_DIRECTIVE, kDirective);
  // The comparison above ties this copy to the constant, so size and line count hold for both.
  // They also catch an edit made to the two texts in step.
  EXPECT_EQ(kDirective.size(), 472u);
  EXPECT_EQ(std::count(kDirective.begin(), kDirective.end(), '\n'), 12);
}

// A commune file in the project's .claude directory is added after the stored body, under a
// heading with its time of writing. "news from Self" has no line end of its own, and the payload
// supplies one.
TEST_F(DownloadTest, PendingDropIsFoldedIntoThePayload) {
  test_support::write_file(psyches() / "alpha.md", "# baseline\n");
  test_support::write_file(project() / ".claude" / "alpha-commune.md", "news from Self");
  auto p = payload();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->starts_with(kCurrent + "# baseline\n\n## Pending Commune (written ")) << *p;
  EXPECT_TRUE(p->ends_with(")\nnews from Self\n")) << *p;

  // With the context file gone, the second payload cannot rest on a stored body.
  fs::remove(psyches() / "alpha.md");
  test_support::write_file(project() / ".claude" / "alpha-signoff.md", "last words\n");
  p = payload();
  ASSERT_TRUE(p.has_value()) << "a folded drop alone is a payload";
  EXPECT_NE(p->find("last words\n"), std::string::npos);
}

TEST_F(DownloadTest, InvalidIdReadsNothing) {
  test_support::write_file(psyches() / "..md", "x");
  EXPECT_EQ(download_payload_in("", project()), std::nullopt);
  // Joined to the directory as it stands, "../alpha" would name a file one level up. A refused id
  // gives the same empty result as an id with nothing stored.
  EXPECT_EQ(download_payload_in("../alpha", project()), std::nullopt);
}

TEST_F(DownloadTest, InjectionCutsThePulseLog) {
  test_support::write_file(psyches() / "alpha-memformat.xml", "<m/>\n");
  // The cut takes the Pulse Log heading, what follows it and the blank line before it, so the body
  // ends with "running\n".
  test_support::write_file(psyches() / "alpha.md", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n");
  // This variant takes no project argument, so the current directory has to be the project for the
  // stamp to match kCurrent. It belongs to the whole process and is put back before the check, so
  // later tests do not inherit it.
  fs::path before = fs::current_path();
  fs::current_path(project());
  auto p = live::context::download_payload_for_injection("alpha");
  fs::current_path(before);
  EXPECT_EQ(p, "<memformat>\n<m/>\n</memformat>\n\n" + kCurrent + "## Status\nrunning\n");
}

}  // namespace
