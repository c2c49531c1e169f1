/*
 * Checks how saved contexts are stored and versioned in a git repository beside them. With a real
 * git, a save writes the file, commits a changed context and tags the first commit of a
 * generation; clearing a Psyche removes its files but commits the removal. Several tests leave
 * git's index lock behind and check that a save and the doctor's check agree on whether it may be
 * cleared. The last group hides git from PATH, where a save must still succeed and a refused
 * request must leave the stored file alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "live/context.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/stale_claims.hpp"
#include "support/fake_git.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using live::context::context_save_result;

// A machine without a git identity (and git told not to guess one), so every commit stands on
// the identity the history gives itself; one the environment names must not take its place.
class HistoryTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Looked up before anything else is prepared. A skip in SetUp also keeps the test body from
    // running, so the tests can use git_ without checking it.
    git_ = platform::process::find_executable("git");
    if (!git_) GTEST_SKIP() << "no git on PATH (wine has none): the history cannot be tested here";
    // useConfigOnly stops git from making up an identity out of the user and host names. A commit
    // that is given none then fails instead of passing by luck.
    test_support::write_file(home() / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
    env_.set("GIT_CONFIG_GLOBAL", common::utf8::from_path(home() / "gitconfig"));
    // Keeps settings of the machine's own system-wide git configuration out of the tests.
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* name : {"GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"}) env_.unset(name);
    // A wrong name and an empty address: if the environment won over the history's identity, the
    // author line checked later would differ or the commit would fail.
    env_.set("GIT_AUTHOR_NAME", "Someone Else");
    env_.set("GIT_AUTHOR_EMAIL", "");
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
  // A failed ASSERT in a helper returns from the helper only, so the test that called it goes on.
  void save(const std::string& id, const std::string& summary) {
    auto r = context_save_result(id, summary);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Holds the path found at the start, so the tests' own git calls do not change when a test puts
  // another git first in PATH.
  std::optional<fs::path> git_;
  // A stamp whose git run a busy machine cuts short loses fields, and a save of the same summary
  // is then a change.
  test_support::ScopedGitTimeLimit git_limit_{test_support::kHangBound};
};

TEST_F(HistoryTest, OneCommitPerChangeAndOneTagPerGeneration) {
  // The 3 in the subjects and in the tag comes from this record.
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
  // Three more commits followed in the same generation, yet the tag still names its first.
  EXPECT_EQ(git({"log", "-1", "--format=%s", "alpha-gen-3"}, psyches()), "alpha g3 #1") << "the tag never moves";
  // Author and committer are both checked, because git takes them from separate variables.
  EXPECT_EQ(git({"log", "-1", "--format=%an <%ae> / %cn <%ce>"}, psyches()), "yav <yav@localhost> / yav <yav@localhost>");
}

// git's index lock found at a save: cleared only when the history's own run that left it has
// ended; any other lock is some other git's, so the save reports it and leaves it.
TEST_F(HistoryTest, IndexLockIsClearedOnlyWhenItsMakerIsGone) {
  struct Row {
    const char* name;
    std::optional<std::string> record;
    bool cleared;
    bool record_older = false;  // dated an hour before the process at its id began
  };
  // Started now, so a record dated an hour ago cannot have been written for it even though the id
  // matches.
  test_support::RunningChild later;
  ASSERT_NE(later.pid(), 0u);
  const Row rows[] = {
      {"recorded run has ended", "4000000000\n", true},
      {"no record: another git's", std::nullopt, false},
      {"recorded run still runs", std::to_string(platform::process::current_pid()) + "\n", false},
      {"the run's id now names a newer process", std::to_string(later.pid()) + "\n", true, true},
  };
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The save makes sure that the repository exists and that the file is committed before the
    // lock appears. The round number makes each text new, so there is something to commit.
    save("alpha", "before " + std::to_string(round));
    const fs::path lock = psyches() / ".git" / "index.lock";
    // Git refuses to change the index while this file exists, even if it is empty.
    test_support::write_file(lock, "");
    // The record holds the process id of the history's own git run, which is what ties a lock to
    // its maker.
    if (row.record) test_support::write_file(psyches() / ".history-run", *row.record);
    if (row.record_older)
      fs::last_write_time(psyches() / ".history-run", fs::file_time_type::clock::now() - std::chrono::hours(1));

    // Called with false this only reports. The lock is still there for the save below to deal
    // with.
    auto faults = live::context::history_faults(psyches(), false);
    ASSERT_TRUE(faults.has_value()) << faults.error();
    ASSERT_EQ(faults->size(), 1u);
    EXPECT_NE((*faults)[0].line.find("psyche history: cannot commit: "), std::string::npos) << (*faults)[0].line;
    // The check must judge a lock as the save does: fixable exactly where the save will clear it.
    EXPECT_EQ((*faults)[0].fixable, row.cleared);

    const std::string summary = "after " + std::to_string(round++);
    auto r = context_save_result("alpha", summary);
    // The save counts as done once the context is written. A commit that failed is told through
    // not_versioned and not as an error.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE(test_support::read_file(psyches() / "alpha.md")->find(summary), std::string::npos) << "written anyway";
    EXPECT_EQ(fs::exists(lock), !row.cleared);
    if (row.cleared) {
      EXPECT_FALSE(r->not_versioned) << *r->not_versioned;
      EXPECT_NE(git({"show", "HEAD:alpha.md"}, psyches()).find(summary), std::string::npos);
    } else {
      ASSERT_TRUE(r->not_versioned);
      EXPECT_NE(r->not_versioned->find("index.lock"), std::string::npos) << *r->not_versioned;
      EXPECT_EQ(r->not_versioned->find('\n'), std::string::npos) << "one line";
      faults = live::context::history_faults(psyches(), true);
      ASSERT_TRUE(faults.has_value());
      // Two faults now, where the check before the save found one: the text just written could not
      // be committed, so alpha.md differs from the history.
      ASSERT_EQ(faults->size(), 2u);
      EXPECT_FALSE((*faults)[0].fixed) << "doctor cannot tell either";
      EXPECT_EQ((*faults)[1].line, "psyche history: 1 file(s) not versioned: alpha.md");
      // Takes away what the code rightly left, so that the next row's first save can commit.
      fs::remove(lock);
      fs::remove(psyches() / ".history-run");
    }
  }
}

// A history git run killed while it holds git's index lock (as the time bound or a kill of the
// saving process does) leaves the lock behind; the next save clears it and commits.
TEST_F(HistoryTest, IndexLockOfAKilledRunIsClearedByTheNextSave) {
  // Asked only of a POSIX build: under wine "/bin/sh" names the Linux shell, which no Windows git runs.
  if (test_support::windows_binaries() || !fs::exists("/bin/sh")) GTEST_SKIP() << "the killed git is a shell script";
  // Saved with the real git, so the repository is there before the replacement takes over.
  save("alpha", "first");
  const fs::path bin = home() / "killing-bin";
  // Only a call with the argument add creates the lock and kills itself. Signal 9 cannot be
  // caught, so nothing tidies up. Other calls are handed on to the real git unchanged. The lock's
  // path is relative, so the script counts on being run in the history's directory.
  test_support::write_file(bin / "git", "#!/bin/sh\nfor a; do [ \"$a\" = add ] && { : > .git/index.lock; kill -9 $$; }; done\nexec '" +
                                            common::utf8::from_path(*git_) + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string path = platform::env::get("PATH").value_or("");
  // Put in front of the old PATH, so the script is found first while the system's other programs
  // stay within reach.
  env_.set("PATH", common::utf8::from_path(bin) + ":" + path);
  auto killed = context_save_result("alpha", "second");
  ASSERT_TRUE(killed.has_value()) << killed.error();
  ASSERT_TRUE(killed->not_versioned);
  EXPECT_EQ(*killed->not_versioned, "git add was ended from outside");
  EXPECT_TRUE(fs::exists(psyches() / ".git" / "index.lock"));

  env_.set("PATH", path);
  auto next = context_save_result("alpha", "third");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_FALSE(next->not_versioned) << *next->not_versioned;
  EXPECT_FALSE(fs::exists(psyches() / ".git" / "index.lock"));
  // The third save became commit 2: the killed run left no commit, and its text was replaced by
  // the next one.
  EXPECT_EQ(subjects(), "alpha g1 #2\nalpha g1 #1");
}

TEST_F(HistoryTest, DoctorClearsAStaleIndexLockAndSeesContextsTheHistoryMissed) {
  save("alpha", "kept");
  auto healthy = live::context::history_faults(psyches(), false);
  ASSERT_TRUE(healthy.has_value()) << healthy.error();
  // A healthy history gives an empty list, which is not the same as an error.
  EXPECT_TRUE(healthy->empty());

  test_support::write_file(psyches() / ".git" / "index.lock", "");
  // This id names no running process, so the lock counts as left behind.
  test_support::write_file(psyches() / ".history-run", "4000000000\n");
  // Two files are put in place without a save. beta.md is a context and must be reported, while
  // the echo input is not part of the history and must not be.
  test_support::write_file(psyches() / "beta.md", "never saved through the history");
  test_support::write_file(psyches() / "echo-input-1.jsonl", "{}");
  auto fixed = live::context::history_faults(psyches(), true);
  ASSERT_TRUE(fixed.has_value()) << fixed.error();
  ASSERT_EQ(fixed->size(), 2u);
  EXPECT_TRUE((*fixed)[0].fixed);
  EXPECT_FALSE(fs::exists(psyches() / ".git" / "index.lock"));
  EXPECT_EQ((*fixed)[1].line, "psyche history: 1 file(s) not versioned: beta.md");

  // The history's lock is held while this value lives. A repair asked for meanwhile is refused at
  // once with an error instead of waiting.
  auto busy = live::context::lock_history(psyches());
  ASSERT_TRUE(busy.has_value());
  auto refused = live::context::history_faults(psyches(), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "busy (a change is being recorded now)");
}

TEST_F(HistoryTest, WithoutStatusRecordGenerationOneAndCompanionFilesStaged) {
  test_support::write_file(psyches() / "alpha-memformat.xml", "<m/>");
  test_support::write_file(psyches() / "alpha.log", "log");
  test_support::write_file(psyches() / "echo-input-1.jsonl", "{}");
  save("alpha", "body");
  EXPECT_EQ(subjects(), "alpha g1 #1");
  EXPECT_EQ(git({"tag", "-l"}, psyches()), "alpha-gen-1");
  // The listing is in byte order, and "-" sorts before ".", so the memformat file comes first.
  EXPECT_EQ(git({"ls-files"}, psyches()), "alpha-memformat.xml\nalpha.log\nalpha.md") << "other files stay out";
}

TEST_F(HistoryTest, ForeignRepositoryVariablesNeverRedirectTheCommit) {
  test_support::TempDir other;
  ASSERT_EQ(git({"init", "-q"}, other.path()), "");
  // These variables outrank the directory git is started in, so setting the working directory
  // alone would not keep the commit out of the other repository.
  env_.set("GIT_DIR", common::utf8::from_path(other.path() / ".git"));
  env_.set("GIT_WORK_TREE", common::utf8::from_path(other.path()));
  env_.set("GIT_INDEX_FILE", common::utf8::from_path(other.path() / ".git" / "index"));
  save("alpha", "body");
  // Cleared before the checks because the helper's own git calls would follow them too.
  env_.unset("GIT_DIR");
  env_.unset("GIT_WORK_TREE");
  env_.unset("GIT_INDEX_FILE");
  // An empty answer means that the command ran and found no commits; a failure would read
  // "<failed>".
  EXPECT_EQ(git({"rev-list", "--all"}, other.path()), "") << "nothing committed in the other repository";
  EXPECT_EQ(subjects(), "alpha g1 #1");
}

TEST_F(HistoryTest, IdBeginningWithDashIsNeverAnOption) {
  // The id rule allows a leading dash, so the file name -x.md reaches git looking like an option.
  save("-x", "body");
  EXPECT_EQ(git({"ls-files"}, psyches()), "-x.md");
  EXPECT_EQ(subjects(), "-x g1 #1");
}

TEST_F(HistoryTest, ClearRemovesTheFilesAndKeepsThemInTheHistory) {
  ASSERT_TRUE(live::context::write_psyche_status("alpha", {2, "s", "t"}).has_value());
  test_support::write_file(psyches() / "alpha-memformat.xml", "<m/>");
  save("alpha", "remember me");
  auto cleared = live::context::clear_psyche_result("alpha");
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_FALSE(cleared->not_versioned) << *cleared->not_versioned;
  EXPECT_FALSE(fs::exists(psyches() / "alpha.md"));
  EXPECT_FALSE(fs::exists(psyches() / "alpha-memformat.xml"));
  EXPECT_FALSE(fs::exists(home() / "status" / "alpha.json"));
  EXPECT_EQ(git({"ls-files"}, psyches()), "") << "the removal is committed";
  // The removal is still recorded under generation 2 although the status record is gone
  // afterwards. Without a record the subject would say g1, so the generation has to be known
  // before that file is deleted.
  EXPECT_EQ(subjects(), "alpha g2 #2\nalpha g2 #1");
  // The commit before the removal still holds the text, so a cleared context can be brought back.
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
  // A spool that cannot be read counts as empty, so a test that expects a message fails on the
  // number of rows.
  std::vector<common::spool::SpooledMessage> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, home() / "yavery");
    return rows ? *rows : std::vector<common::spool::SpooledMessage>{};
  }
};

TEST_F(NoGitTest, WarnsSelfOnlyWhileItsPerchIsReady) {
  ASSERT_TRUE(context_save_result("alpha", "body").has_value());
  EXPECT_TRUE(fs::exists(home() / "psyches" / "tracked" / "alpha.md"));
  EXPECT_TRUE(spooled("alpha").empty()) << "no ready file, no message";

  // The ready file is what marks the perch as ready; its content is empty here.
  test_support::write_file(home() / "yavery" / "alpha" / "ready", "");
  ASSERT_TRUE(context_save_result("alpha", "body two").has_value());
  auto rows = spooled("alpha");
  // Exactly one message, so the warning of the first save was dropped and not held back until the
  // perch was ready.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alpha-psyche");
  EXPECT_EQ(rows[0].body,
            "WARNING: git is not installed. Psyche context is being saved but has no version history. Install git "
            "for full audit trail.");
  EXPECT_EQ(rows[0].body.size(), 122u);
  // Without git the context is stored, but no repository is begun.
  EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / ".git"));
}

TEST_F(NoGitTest, RefusalsLeaveTheStoredFileAlone) {
  fs::path file = home() / "psyches" / "tracked" / "alpha.md";
  ASSERT_TRUE(context_save_result("alpha", "kept").has_value());
  auto before = test_support::read_file(file);

  // A body made of blanks, tabs and line feeds counts as empty.
  auto empty = context_save_result("alpha", "  \n\t\n ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "empty context body");
  EXPECT_EQ(test_support::read_file(file), before);

  auto invalid = context_save_result("../alpha", "x");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "invalid agent_id '../alpha': must match [A-Za-z0-9_-]{1,64}");

  // A directory with an entry stands where the file should go, which makes the write fail whatever
  // rights the user has.
  fs::create_directories(home() / "psyches" / "tracked" / "beta.md" / "inside");
  auto unwritable = context_save_result("beta", "x");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().starts_with("failed to write context file: ")) << unwritable.error();
}

TEST_F(NoGitTest, ClearRefusesWhileThePsycheRuns) {
  ASSERT_TRUE(context_save_result("alpha", "kept").has_value());
  test_support::write_file(home() / "yavery" / "alpha-psyche" / "ready", "");
  // The perch is marked ready but its record cannot be read, so nothing shows whether the process
  // has ended. Clearing treats that doubt as running and refuses, which keeps the files of a
  // Psyche that may still be writing.
  test_support::write_file(home() / "yavery" / "alpha-psyche" / "info.json", "not a record: pid unknown");
  auto r = live::context::clear_psyche_result("alpha");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "clear-psyche: the Psyche of alpha is running; stop it first (live stop alpha)");
  EXPECT_TRUE(fs::exists(home() / "psyches" / "tracked" / "alpha.md"));
}

}  // namespace
