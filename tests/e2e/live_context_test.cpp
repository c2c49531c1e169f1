// The context commands as a user runs them: a temporary home and a project directory outside any
// work tree; a stand-in git that always fails (the stamp holds machine and project only), or the
// machine's own git where the history is what is shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "support/background_yav.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// Fixture whose commands each run as a separate process, so the files under the temporary home are
// all that one call passes on to the next. Each test gets its own home and scratch directory, and
// the tests do not depend on order.
class LiveContextCommands : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(project());
    fs::path bin = home() / "fake-bin";
    fs::create_directories(bin);
    // A shell script cannot stand in for git.exe, so the Windows case puts a copy of the
    // child_probe executable under that name.
    if (test_support::windows_binaries()) {
      fs::copy_file(test_support::sibling_executable("child_probe"), bin / "git.exe");
    } else {
      test_support::write_file(bin / "git", "#!/bin/sh\nexit 1\n");
      // write_file alone need not give the execute bit, and without it the script could not be
      // started as git.
      fs::permissions(bin / "git", fs::perms::owner_all);
    }
    fake_bin_ = bin;
  }
  // The last path component matters: it is the project name in every stamp the tests expect.
  fs::path project() const { return scratch_.path() / "scratch"; }
  fs::path context(const std::string& id) const { return home() / "psyches" / "tracked" / (id + ".md"); }

  // Runs one command to its end. An empty session leaves YAV_SESSION_ID out of the added variables
  // instead of setting it to an empty string.
  test_support::YavResult yav(const std::vector<std::string>& args, const std::string& input = "",
                              const std::string& session = "") {
    test_support::YavRun how;
    how.home = home();
    how.cwd = project();
    how.path_prepend = {fake_bin_};
    // Fixing COMPUTERNAME makes the stamp read "machine: HOST1" on whatever host runs the test, so
    // whole files can be compared.
    how.env = {{"COMPUTERNAME", "HOST1"}, {"YAV_FAKE_GIT_EXIT", "1"}};
    if (!session.empty()) how.env.push_back({"YAV_SESSION_ID", session});
    how.stdin_text = input;
    return test_support::run_yav(args, how);
  }

  test_support::TempDir scratch_;
  fs::path fake_bin_;
};

TEST_F(LiveContextCommands, ContextSaveWritesTheExactFile) {
  // The body is trimmed at both ends and then closed with one newline: two leading blanks and two
  // trailing newlines go in, "hello world\n" comes out.
  auto r = yav({"live", "context-save", "alpha", "  hello world\n\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Saved context for alpha (generation 1)\n");
  EXPECT_EQ(test_support::read_file(context("alpha")), "---\nmachine: HOST1\nproject: scratch\n---\nhello world\n");

  EXPECT_EQ(yav({"live", "context-save", "beta", "hello", "world"}).status, 0) << "words joined by one blank";
  // The two files can be equal byte for byte because the agent id appears only in the file name,
  // not in the text.
  EXPECT_EQ(test_support::read_file(context("beta")), test_support::read_file(context("alpha")));

  // With no body argument the text is taken from standard input, and its inner line break is kept.
  EXPECT_EQ(yav({"live", "context-save", "gamma"}, "from\nstandard input\n").status, 0);
  EXPECT_EQ(test_support::read_file(context("gamma")),
            "---\nmachine: HOST1\nproject: scratch\n---\nfrom\nstandard input\n");
}

TEST_F(LiveContextCommands, ContextSaveRefusals) {
  struct Row {
    std::vector<std::string> args;
    std::string input, err;
  };
  // The first two rows reach the same refusal by different ways: an argument that trims to
  // nothing, and an empty standard input. The byte 0xff never occurs in UTF-8. The blank after it
  // is needed, since "b" is a hex digit and would otherwise be read as part of the escape.
  const Row rows[] = {
      {{"live", "context-save", "alpha", " \n "}, "", "empty context body\n"},
      {{"live", "context-save", "alpha"}, "", "empty context body\n"},
      {{"live", "context-save", "a/b", "x"}, "", "error: invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}\n"},
      {{"live", "context-save", "alpha"}, "bad \xff bytes", "error: message body is not valid UTF-8\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    auto r = yav(row.args, row.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the end is compared, because a warning about the stamp may be printed before the
    // refusal.
    EXPECT_TRUE(r.err.ends_with(row.err)) << r.err;
  }
  // Three of the rows name alpha, so a refusal that still wrote its file would show up here.
  EXPECT_FALSE(fs::exists(context("alpha")));
}

TEST_F(LiveContextCommands, SuppressDriftAndClearPsyche) {
  auto r = yav({"live", "suppress-drift", "alpha", "scratch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Drift directive suppressed for alpha in scratch\n");
  EXPECT_TRUE(fs::exists(home() / "suppressions" / "alpha__scratch.marker"));
  // A dot is outside the characters an id may hold, so this project name is refused rather than
  // used in a marker's file name.
  r = yav({"live", "suppress-drift", "alpha", "my.project"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "INVALID_ID:my.project\n");

  // The context must exist first, or the check that clearing removed it would pass without proving
  // anything.
  ASSERT_EQ(yav({"live", "context-save", "alpha", "body"}).status, 0);
  r = yav({"live", "clear-psyche", "alpha"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cleared psyche state for alpha\n");
  EXPECT_FALSE(fs::exists(context("alpha")));
}

TEST_F(LiveContextCommands, PsycheDownloadPrintsThePayloadOrTheToken) {
  auto r = yav({"live", "psyche-download", "alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("NO-CONTEXT:alpha (no stored context)\n")) << r.err;

  ASSERT_EQ(yav({"live", "context-save", "alpha", "stored body"}).status, 0);
  // A drop file of 2 MiB is laid beside the stored context. The download must still succeed with
  // the stored body alone, report the drop on stderr and leave it in place at full size.
  test_support::write_file(project() / ".claude" / "alpha-signoff.md", std::string(2 * 1024 * 1024, 'x'));
  r = yav({"live", "psyche-download", "alpha"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first line repeats the stamp saved with the context, the second describes the place of the
  // calling command. With git failing, both commit counts are 0.
  EXPECT_EQ(r.out,
            "<psyche-stamp machine=\"HOST1\" project=\"scratch\"/>\n"
            "<current machine=\"HOST1\" project=\"scratch\" commits_since=\"0\" commits_unpulled=\"0\"/>\n"
            "stored body\n\n");
  EXPECT_NE(r.err.find("left drop file"), std::string::npos) << "the oversized drop is reported: " << r.err;
  EXPECT_EQ(fs::file_size(project() / ".claude" / "alpha-signoff.md"), 2u * 1024 * 1024);
}

// Without an id the commands act for the Self perch of the calling session.
TEST_F(LiveContextCommands, WithoutAnIdTheSessionsSelfPerchIsUsed) {
  ASSERT_EQ(yav({"live", "context-save", "alpha", "stored body"}).status, 0);
  const fs::path perch = home() / "yavery" / "alpha";
  // The perch is written by hand, with no listener running. The session id "sess-a" in it is what
  // ties the calls below to alpha.
  common::types::InfoJson info = common::types::InfoJson::make("alpha", "listen", 0, "sess-a",
                                                              common::types::PerchState::Live, std::nullopt,
                                                              std::nullopt);
  info.pid = common::types::PidValue::Text("BUSY");
  test_support::write_file(perch / "info.json", info.to_json());
  test_support::write_file(perch / "ready", "");

  auto r = yav({"live", "psyche-download"}, "", "sess-a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("stored body\n\n")) << r.out;

  // Only the session id differs from the call above, so the failure shows that the perch is
  // matched by session and not just picked because it is the sole one.
  r = yav({"live", "psyche-download"}, "", "sess-other");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: psyche-download: no Self perch found for this session"), std::string::npos) << r.err;

  r = yav({"live", "clear-psyche"}, "", "sess-a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(context("alpha")));
}

TEST_F(LiveContextCommands, AmendSignoff) {
  auto r = yav({"live", "amend-signoff", "alpha", "late"});
  EXPECT_EQ(r.status, 1);
  // The escapes are the three UTF-8 bytes of an em dash.
  EXPECT_TRUE(r.err.ends_with("NO-CONTEXT:alpha (nothing to amend \xE2\x80\x94 no stored context)\n")) << r.err;

  ASSERT_EQ(yav({"live", "context-save", "alpha", "body"}).status, 0);
  r = yav({"live", "amend-signoff", "alpha"}, "late finding\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Amended context for alpha\n");
  std::string text = test_support::read_file(context("alpha")).value_or("");
  // Start and end are checked apart because the text inside the heading's parentheses is not
  // fixed. The amendment is appended after the old body and carries a stamp of its own. A file
  // that cannot be read becomes an empty string and fails both checks.
  EXPECT_TRUE(text.starts_with("---\nmachine: HOST1\nproject: scratch\n---\nbody\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_TRUE(text.ends_with(")\n---\nmachine: HOST1\nproject: scratch\n---\nlate finding\n")) << text;
}

// The history as the commands keep it, with the machine's real git and no git identity of the
// user's (and git told not to guess one).
class ContextHistoryCommands : public test_support::TempHomeTest {
 protected:
  // A skip here also keeps the test body from running, so git_ holds a path whenever a test calls
  // git().
  void SetUp() override {
    TempHomeTest::SetUp();
    if (test_support::windows_binaries()) GTEST_SKIP() << "no git under wine: the history cannot be tested here";
    git_ = platform::process::find_executable("git");
    if (!git_) GTEST_SKIP() << "no git on PATH: the history cannot be tested here";
    fs::create_directories(project());
    test_support::write_file(home() / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
  }
  fs::path project() const { return scratch_.path() / "scratch"; }
  fs::path psyches() const { return home() / "psyches" / "tracked"; }
  test_support::YavRun how() const {
    test_support::YavRun how;
    how.home = home();
    how.cwd = project();
    how.env = {{"COMPUTERNAME", "HOST1"},
               {"GIT_CONFIG_GLOBAL", common::utf8::from_path(home() / "gitconfig")},
               {"GIT_CONFIG_NOSYSTEM", "1"}};
    return how;
  }
  test_support::YavResult yav(const std::vector<std::string>& args) { return test_support::run_yav(args, how()); }
  // git's standard output in the psyche directory, or "<failed>".
  std::string git(const std::vector<std::string>& args) {
    platform::process::RunOptions options;
    options.cwd = psyches();
    options.capture_stderr = false;
    auto r = platform::process::run_captured(*git_, args, options);
    // Failure needs a text of its own: an empty string is a valid answer, and the one the status
    // check below hopes for.
    return r && r->exit_code == 0 ? r->out : "<failed>";
  }

  test_support::TempDir scratch_;
  std::optional<fs::path> git_;
};

TEST_F(ContextHistoryCommands, TwentyConcurrentSavesAllReachHead) {
  constexpr int kAgents = 20;
  std::vector<std::unique_ptr<test_support::BackgroundYav>> saves;
  // All saves are started before the first is waited for, so that they compete for the one
  // repository. Finishing each inside this loop would run them one after another.
  for (int i = 0; i < kAgents; ++i) {
    std::string id = "agent-" + std::to_string(i);
    saves.push_back(std::make_unique<test_support::BackgroundYav>(
        std::vector<std::string>{"live", "context-save", id, "context of " + id}, how()));
  }
  for (int i = 0; i < kAgents; ++i) {
    SCOPED_TRACE(i);
    auto r = saves[i]->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Saved context for agent-" + std::to_string(i) + " (generation 1)\n") << r.err;
  }
  for (int i = 0; i < kAgents; ++i) {
    std::string name = "agent-" + std::to_string(i) + ".md";
    SCOPED_TRACE(name);
    // The fallbacks differ on purpose: if git fails and the file is missing too, "<failed>" and
    // "<missing>" still do not compare equal.
    EXPECT_EQ(git({"show", "HEAD:" + name}), test_support::read_file(psyches() / name).value_or("<missing>"));
  }
  EXPECT_EQ(git({"status", "--porcelain", "--", "*.md"}), "") << "nothing left unversioned";
  // The exact count rules out saves sharing a commit as well as any extra commit, such as one made
  // when the repository is set up.
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), std::to_string(kAgents) + "\n") << "one commit per save";
}

TEST_F(ContextHistoryCommands, AFailedCommitIsReportedAndDoctorSeesIt) {
  ASSERT_EQ(yav({"live", "context-save", "alpha", "one"}).out, "Saved context for alpha (generation 1)\n");
  EXPECT_NE(yav({"doctor"}).out.find("psyche history: ok\n"), std::string::npos);

  // Some other git's lock: not ours to remove.
  test_support::write_file(psyches() / ".git" / "index.lock", "");
  // Git takes index.lock before it changes the index and gives up if the file is there, so the add
  // fails while the context file itself can still be written.
  auto r = yav({"live", "context-save", "alpha", "two"});
  EXPECT_EQ(r.status, 0) << "the context is stored";
  EXPECT_EQ(r.out, "");
  // The stamp's own warning may come first (the project is outside any work tree).
  const std::string report = r.err.substr(std::min(r.err.find("warning: context"), r.err.size()));
  // If the warning is absent, find gives npos, which the min turns into the length of the text.
  // The report is then empty and this check fails, where substr with npos would throw.
  EXPECT_TRUE(report.starts_with("warning: context for alpha written (generation 1) but not versioned: git add failed: "))
      << r.err;
  EXPECT_NE(report.find("index.lock"), std::string::npos) << r.err;
  // Git's own message about a lock spans several lines, so it has to be folded for the warning to
  // hold just its closing newline.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << "one line: " << r.err;
  EXPECT_TRUE(test_support::read_file(psyches() / "alpha.md").value_or("").ends_with("\ntwo\n"));
  auto amended = yav({"live", "amend-signoff", "alpha", "late"});
  EXPECT_EQ(amended.status, 0);
  EXPECT_EQ(amended.out, "");
  EXPECT_NE(amended.err.find("warning: amendment for alpha written but not versioned: git add failed: "),
            std::string::npos)
      << amended.err;

  // The save and the amendment both went unversioned, yet doctor counts one, since it counts files
  // and not writes.
  auto doctor = yav({"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.out;
  EXPECT_NE(doctor.out.find("psyche history: cannot commit: "), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("psyche history: 1 file(s) not versioned: alpha.md\n"), std::string::npos) << doctor.out;

  fs::remove(psyches() / ".git" / "index.lock");
  // The generation is still 1 after three saves, so it does not count saves.
  EXPECT_EQ(yav({"live", "context-save", "alpha", "three"}).out, "Saved context for alpha (generation 1)\n");
  doctor = yav({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out;
  EXPECT_NE(doctor.out.find("psyche history: ok\n"), std::string::npos) << doctor.out;
  // Newest first: "#2" belongs to the save of "three". The two writes made under the lock left no
  // commit and used up no number.
  EXPECT_EQ(git({"log", "--format=%s"}), "alpha g1 #2\nalpha g1 #1\n");
  // The configuration given to git names no user and forbids guessing one, so a commit can exist
  // only if the command supplies this identity itself.
  EXPECT_EQ(git({"log", "-1", "--format=%an <%ae>"}), "yav <yav@localhost>\n");
}

}  // namespace
