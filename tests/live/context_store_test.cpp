#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "live/context.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using live::context::context_save_result;

// A home with a git identity of its own, so commits work whatever the machine's configuration.
class HistoryTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    git_ = platform::process::find_executable("git");
    if (!git_) GTEST_SKIP() << "no git on PATH (wine has none): the history cannot be tested here";
    test_support::write_file(home() / "gitconfig", "");
    env_.set("GIT_CONFIG_GLOBAL", common::utf8::from_path(home() / "gitconfig"));
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
      env_.set(std::string(who) + "_NAME", "Test");
      env_.set(std::string(who) + "_EMAIL", "test@example.invalid");
    }
  }
  fs::path psyches() const { return home() / "psyches" / "tracked"; }
  // git's trimmed standard output in `dir`, or "<failed>".
  std::string git(const std::vector<std::string>& args, const fs::path& dir) {
    platform::process::RunOptions options;
    options.cwd = dir;
    options.capture_stderr = false;
    auto r = platform::process::run_captured(*git_, args, options);
    if (!r || r->exit_code != 0) return "<failed>";
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string subjects() { return git({"log", "--format=%s"}, psyches()); }
  void save(const std::string& id, const std::string& summary) {
    auto r = context_save_result(id, summary);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  std::optional<fs::path> git_;
};

TEST_F(HistoryTest, OneCommitPerChangeAndOneTagPerGeneration) {
  ASSERT_TRUE(live::context::write_psyche_status("alpha", {3, "alpha-psyche-3-0-0", "t"}).has_value());
  save("alpha", "first");
  EXPECT_TRUE(fs::is_directory(psyches() / ".git"));
  EXPECT_EQ(git({"ls-files"}, psyches()), "alpha.md");
  save("alpha", "second");
  save("alpha", "third");
  EXPECT_EQ(subjects(), "alpha g3 #3\nalpha g3 #2\nalpha g3 #1");
  save("alpha", "third");
  EXPECT_EQ(subjects(), "alpha g3 #3\nalpha g3 #2\nalpha g3 #1") << "an unchanged save adds no commit";
  save("alpha", "fourth");
  EXPECT_EQ(subjects(), "alpha g3 #4\nalpha g3 #3\nalpha g3 #2\nalpha g3 #1");
  EXPECT_EQ(git({"tag", "-l"}, psyches()), "alpha-gen-3");
  EXPECT_EQ(git({"log", "-1", "--format=%s", "alpha-gen-3"}, psyches()), "alpha g3 #1") << "the tag never moves";
}

TEST_F(HistoryTest, WithoutStatusRecordGenerationOneAndCompanionFilesStaged) {
  test_support::write_file(psyches() / "alpha-memformat.xml", "<m/>");
  test_support::write_file(psyches() / "alpha.log", "log");
  test_support::write_file(psyches() / "echo-input-1.jsonl", "{}");
  save("alpha", "body");
  EXPECT_EQ(subjects(), "alpha g1 #1");
  EXPECT_EQ(git({"tag", "-l"}, psyches()), "alpha-gen-1");
  EXPECT_EQ(git({"ls-files"}, psyches()), "alpha-memformat.xml\nalpha.log\nalpha.md") << "other files stay out";
}

TEST_F(HistoryTest, ForeignRepositoryVariablesNeverRedirectTheCommit) {
  test_support::TempDir other;
  ASSERT_EQ(git({"init", "-q"}, other.path()), "");
  env_.set("GIT_DIR", common::utf8::from_path(other.path() / ".git"));
  env_.set("GIT_WORK_TREE", common::utf8::from_path(other.path()));
  env_.set("GIT_INDEX_FILE", common::utf8::from_path(other.path() / ".git" / "index"));
  save("alpha", "body");
  env_.unset("GIT_DIR");
  env_.unset("GIT_WORK_TREE");
  env_.unset("GIT_INDEX_FILE");
  EXPECT_EQ(git({"rev-list", "--all"}, other.path()), "") << "nothing committed in the other repository";
  EXPECT_EQ(subjects(), "alpha g1 #1");
}

TEST_F(HistoryTest, IdBeginningWithDashIsNeverAnOption) {
  save("-x", "body");
  EXPECT_EQ(git({"ls-files"}, psyches()), "-x.md");
  EXPECT_EQ(subjects(), "-x g1 #1");
}

TEST_F(HistoryTest, ClearRemovesTheFilesAndKeepsThemInTheHistory) {
  ASSERT_TRUE(live::context::write_psyche_status("alpha", {2, "s", "t"}).has_value());
  test_support::write_file(psyches() / "alpha-memformat.xml", "<m/>");
  save("alpha", "remember me");
  ASSERT_TRUE(live::context::clear_psyche_result("alpha").has_value());
  EXPECT_FALSE(fs::exists(psyches() / "alpha.md"));
  EXPECT_FALSE(fs::exists(psyches() / "alpha-memformat.xml"));
  EXPECT_FALSE(fs::exists(home() / "status" / "alpha.json"));
  EXPECT_EQ(git({"ls-files"}, psyches()), "") << "the removal is committed";
  EXPECT_EQ(subjects(), "alpha g2 #2\nalpha g2 #1");
  EXPECT_NE(git({"show", "HEAD~1:alpha.md"}, psyches()).find("remember me"), std::string::npos);
}

// Git hidden from PATH: the save still succeeds and Self hears about it when its perch is ready.
class NoGitTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(home() / "empty-bin");
    env_.set("PATH", common::utf8::from_path(home() / "empty-bin"));
  }
  std::vector<common::spool::SpooledMessage> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, home() / "yavery");
    return rows ? *rows : std::vector<common::spool::SpooledMessage>{};
  }
};

TEST_F(NoGitTest, WarnsSelfOnlyWhileItsPerchIsReady) {
  ASSERT_TRUE(context_save_result("alpha", "body").has_value());
  EXPECT_TRUE(fs::exists(home() / "psyches" / "tracked" / "alpha.md"));
  EXPECT_TRUE(spooled("alpha").empty()) << "no ready file, no message";

  test_support::write_file(home() / "yavery" / "alpha" / "ready", "");
  ASSERT_TRUE(context_save_result("alpha", "body two").has_value());
  auto rows = spooled("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alpha-psyche");
  EXPECT_EQ(rows[0].body,
            "WARNING: git is not installed. Psyche context is being saved but has no version history. Install git "
            "for full audit trail.");
  EXPECT_EQ(rows[0].body.size(), 122u);
  EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / ".git"));
}

TEST_F(NoGitTest, RefusalsLeaveTheStoredFileAlone) {
  fs::path file = home() / "psyches" / "tracked" / "alpha.md";
  ASSERT_TRUE(context_save_result("alpha", "kept").has_value());
  auto before = test_support::read_file(file);

  auto empty = context_save_result("alpha", "  \n\t\n ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "empty context body");
  EXPECT_EQ(test_support::read_file(file), before);

  auto invalid = context_save_result("../alpha", "x");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "invalid agent_id '../alpha': must match [A-Za-z0-9_-]{1,64}");

  fs::create_directories(home() / "psyches" / "tracked" / "beta.md" / "inside");
  auto unwritable = context_save_result("beta", "x");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().starts_with("failed to write context file: ")) << unwritable.error();
}

TEST_F(NoGitTest, ClearRefusesWhileThePsycheRuns) {
  ASSERT_TRUE(context_save_result("alpha", "kept").has_value());
  test_support::write_file(home() / "yavery" / "alpha-psyche" / "ready", "");
  test_support::write_file(home() / "yavery" / "alpha-psyche" / "info.json", "not a record: pid unknown");
  auto r = live::context::clear_psyche_result("alpha");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "clear-psyche: the Psyche of alpha is running; stop it first (live stop alpha)");
  EXPECT_TRUE(fs::exists(home() / "psyches" / "tracked" / "alpha.md"));
}

}  // namespace
