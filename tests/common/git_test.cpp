#include "common/git.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/fake_git.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace common::git;
using test_support::TempDir;
using test_support::windows_binaries;

const std::string WARNING_LINE = "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";

// The stand-in `git` first on PATH, each run given all the time it needs unless a test says
// otherwise.
class FakeGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path bin = dir_.path() / "bin";
    test_support::install_fake_git(bin);
    const char sep = windows_binaries() ? ';' : ':';
    env_.set("PATH", common::utf8::from_path(bin) + sep + platform::env::get("PATH").value_or(""));
    env_.set("YAV_FAKE_GIT_LOG", common::utf8::from_path(log_path()));
    env_.unset("YAV_FAKE_GIT_SLEEP_MS");
    env_.unset("YAV_FAKE_GIT_OUTPUT");
    env_.unset("YAV_FAKE_GIT_EXIT");
  }
  fs::path log_path() const { return dir_.path() / "git.log"; }
  std::string log() const { return test_support::read_file(log_path()).value_or(""); }
  fs::path work() const { return dir_.path(); }

  TempDir dir_;
  test_support::ScopedEnv env_;
  test_support::ScopedGitTimeLimit limit_;
};

TEST_F(FakeGitTest, SlowGitIsEndedAtTheLimit) {
  // Undoes the generous limit that the fixture set, because here the limit itself is under test.
  common::git::set_time_limit(std::chrono::milliseconds(GIT_TIME_LIMIT_MS));
  // Ten minutes: only the limit ends it within the test's own.
  env_.set("YAV_FAKE_GIT_SLEEP_MS", "600000");
  EXPECT_EQ(run_git({"rev-parse", "HEAD"}, work()), std::nullopt);
}

TEST_F(FakeGitTest, WarningShowsOncePerProcess) {
  env_.set("YAV_FAKE_GIT_SLEEP_MS", "5000");
  platform::process::RunOptions options;
  // Needs a process of its own: "once per process" can be seen only from a fresh start, and a
  // limit set in this process does not reach the child. The 5 second sleep is far beyond the 500
  // ms named in the warning.
  auto r = platform::process::run_captured(test_support::sibling_executable("child_probe"),
                                           {"stamp", common::utf8::from_path(work())}, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Compares the whole of standard error, so a second copy of the warning would fail the test just
  // as a missing one would.
  EXPECT_EQ(r->err, WARNING_LINE);
  std::string project = common::utf8::from_path(work().filename());
  // Without git the project falls back to the directory's name, and the fields that only git can
  // answer are left out rather than written empty.
  EXPECT_NE(r->out.find(" project=\"" + project + "\""), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("head_sha="), std::string::npos) << r->out;
}

TEST_F(FakeGitTest, RunGitAnswers) {
  env_.set("YAV_FAKE_GIT_OUTPUT", "  main \n");
  EXPECT_EQ(run_git({"rev-parse", "--abbrev-ref", "HEAD"}, work()), "main");
  // The directory is handed to git with -C ahead of the arguments; the log line pins both the
  // order and the lack of anything extra.
  EXPECT_EQ(log(), "-C " + common::utf8::from_path(work()) + " rev-parse --abbrev-ref HEAD\n");
  env_.set("YAV_FAKE_GIT_OUTPUT", "");
  EXPECT_EQ(run_git({"x"}, work()), "") << "success with empty output is an empty text";
  env_.set("YAV_FAKE_GIT_EXIT", "1");
  // A failed exit gives no value, whereas success without output gave an empty text just before.
  // Callers can tell the two apart.
  EXPECT_EQ(run_git({"x"}, work()), std::nullopt);
  if (!windows_binaries()) {
    env_.set("YAV_FAKE_GIT_EXIT", "0");
    env_.set("YAV_FAKE_GIT_OUTPUT", "bad \xFF");
    // The byte FF never occurs in valid UTF-8, so the whole answer is dropped even though git
    // succeeded.
    EXPECT_EQ(run_git({"x"}, work()), std::nullopt) << "not UTF-8";
  }
}

TEST_F(FakeGitTest, CommitCountsTakeOnlyHexShas) {
  env_.set("YAV_FAKE_GIT_OUTPUT", "7\n");
  std::string dir = common::utf8::from_path(work());
  EXPECT_EQ(commits_since_in(work(), "abcd"), 7u);
  EXPECT_EQ(log(), "-C " + dir + " rev-list --count abcd..HEAD\n");
  // Removes the log so that the next comparison sees only the next call.
  std::filesystem::remove(log_path());
  EXPECT_EQ(commits_unpulled_in(work()), 7u);
  EXPECT_EQ(log(), "-C " + dir + " rev-list --count HEAD..@{upstream}\n");
  // "abc" is too short where "abcd" passed, and 65 digits are too long. The text that looks like
  // an option matters most: passed on, git would read it as a switch and not as a commit.
  for (const std::string& sha : std::vector<std::string>{"abc", "--output=/tmp/x", "zzzz", std::string(65, 'a'), "", "ab cd"}) {
    SCOPED_TRACE(sha);
    EXPECT_EQ(commits_since_in(work(), sha), std::nullopt);
  }
  EXPECT_EQ(log().find("output"), std::string::npos) << "a bad sha never reaches git";
  env_.set("YAV_FAKE_GIT_OUTPUT", "x7");
  // Forty zeros have the form of a commit id, so this call does run git; what makes it fail is the
  // answer "x7", which is not a number.
  EXPECT_EQ(commits_since_in(work(), std::string(40, '0')), std::nullopt);
}

TEST_F(FakeGitTest, MachineName) {
  env_.set("COMPUTERNAME", "box-1");
  EXPECT_EQ(machine_name(), "box-1");
  // An empty variable counts as not set, so the name has to come from elsewhere, and without a
  // trailing line feed.
  env_.set("COMPUTERNAME", "");
  std::string host = machine_name();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('\n'), std::string::npos);
}

// A real git, when there is one.
class RealGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::process::find_executable("git")) GTEST_SKIP() << "git is not installed";
  }
  void git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", common::utf8::from_path(dir)});
    auto r = platform::process::run_captured("git", args);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  }
  test_support::ScopedGitTimeLimit limit_;
};

TEST_F(RealGitTest, StampInsideAndOutsideARepository) {
  TempDir tmp;
  fs::path repo = tmp.path() / "my-repo";
  fs::create_directories(repo / "sub");
  git(repo, {"init", "-q"});
  // The identity is given on the command line so that the commit does not depend on the user's git
  // configuration, and --allow-empty saves creating a file. The message has a body to show that
  // only its first line becomes the subject.
  git(repo, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m",
             "feat: first\n\nbody"});
  // Asked from a subdirectory, the stamp still names the repository's top directory, "my-repo" and
  // not "sub".
  Stamp s = stamp_in(repo / "sub");
  EXPECT_EQ(s.project, "my-repo");
  EXPECT_FALSE(s.machine.empty());
  ASSERT_TRUE(s.head_sha.has_value());
  EXPECT_GT(s.head_sha->size(), 6u);
  EXPECT_EQ(s.head_sha->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(s.branch.has_value());
  EXPECT_EQ(s.head_subject, "feat: first");
  // Counting from the head commit to itself gives an empty range: a true zero, unlike the missing
  // value for a count that cannot be had.
  EXPECT_EQ(commits_since_in(repo, *s.head_sha), 0u);
  EXPECT_EQ(commits_unpulled_in(repo), std::nullopt) << "no upstream";

  fs::path plain = tmp.path() / "plain dir";
  fs::create_directories(plain);
  Stamp out = stamp_in(plain);
  EXPECT_EQ(out.project, "plain dir");
  EXPECT_EQ(out.head_sha, std::nullopt);
  EXPECT_EQ(out.branch, std::nullopt);
  EXPECT_EQ(out.head_subject, std::nullopt);
  EXPECT_EQ(commits_since_in(plain, std::string(40, '0')), std::nullopt);

  fs::path old = fs::current_path();
  // The path "." has no name to fall back on. The move to a directory outside any repository is
  // needed because the tests may themselves run inside one. The old directory is restored before
  // the check, since it belongs to the whole process.
  fs::current_path(plain);
  Stamp dot = stamp_in(".");
  fs::current_path(old);
  EXPECT_EQ(dot.project, "unknown");
}

TEST(GitText, CapSubject) {
  std::string emoji = "\xE2\x9C\xA8";
  std::string many;
  for (int i = 0; i < 80; ++i) many += "\xF0\x9F\x98\x80";
  struct Row {
    const char* name;
    std::string in, out;
  };
  // The limit of 72 counts the text without the ellipsis, so 73 letters become 72 letters and the
  // mark, 73 characters in all.
  const Row rows[] = {
      {"72 kept", std::string(72, 'a'), std::string(72, 'a')},
      {"73 cut", std::string(73, 'a'), std::string(72, 'a') + "\xE2\x80\xA6"},
      {"first line only", "first line\nsecond line", "first line"},
      {"empty", "", ""},
      {"trimmed", "  words here \t", "words here"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cap_subject(row.in), row.out);
  }
  std::string capped = cap_subject("feat: " + emoji + " add 100 emojis " + many);
  EXPECT_TRUE(capped.ends_with("\xE2\x80\xA6"));
  std::size_t scalars = 0;
  // Counts characters rather than bytes: in UTF-8 every byte after the first of a character has
  // the form 10xxxxxx, which the mask C0 turns into 80. An emoji of four bytes, F0 9F 98 80, thus
  // adds 1. The total of 73 is 72 kept characters and the ellipsis.
  for (unsigned char c : capped) scalars += (c & 0xC0) != 0x80;
  EXPECT_EQ(scalars, 73u);
}

TEST(GitText, YamlQuote) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  // Quotes are added only where needed, and a backslash alone is no reason: a\b stays as it is,
  // while C:\dir is quoted for its colon and only then has its backslash doubled. Line breaks turn
  // into blanks first, so "a\r\n" becomes "a" with two blanks and is quoted for the trailing one.
  // A "---" can thus never start a line of its own.
  const Row rows[] = {
      {"plain", "main", "main"},
      {"colon", "feat: refactor", "\"feat: refactor\""},
      {"hash", "#comment", "\"#comment\""},
      {"quotes", "a \"quoted\" thing", "\"a \\\"quoted\\\" thing\""},
      {"colon and backslash", "C:\\dir", "\"C:\\\\dir\""},
      {"backslash alone", "a\\b", "a\\b"},
      {"leading blank", " x", "\" x\""},
      {"trailing blank", "x ", "\"x \""},
      {"tab does not count", "\tx", "\tx"},
      {"empty", "", ""},
      {"line feed becomes blank", "a\nb", "a b"},
      {"cannot end the block", "x\n---\nevil: 1", "\"x --- evil: 1\""},
      {"carriage return", "a\r\n", "\"a  \""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(yaml_quote(row.in), row.out);
  }
}

TEST(GitText, AttributesAndFrontMatter) {
  Stamp bare{"m", "p", {}, {}, {}};
  Stamp full{"m", "p", "b", "abc", "s"};
  EXPECT_EQ(event_attrs(bare), " machine=\"m\" project=\"p\"");
  EXPECT_EQ(event_attrs(full), " machine=\"m\" project=\"p\" branch=\"b\" head_sha=\"abc\" head_subject=\"s\"");
  Stamp risky{"m", "p", {}, {}, "feat: <script> \"x\" & y"};
  EXPECT_NE(event_attrs(risky).find("head_subject=\"feat: &lt;script&gt; &quot;x&quot; &amp; y\""), std::string::npos);
  // A field that is present but empty is still written, unlike one that is absent.
  Stamp empty_branch{"m", "p", "", {}, {}};
  EXPECT_EQ(event_attrs(empty_branch), " machine=\"m\" project=\"p\" branch=\"\"");
  EXPECT_EQ(yaml_frontmatter(bare), "---\nmachine: m\nproject: p\n---\n");
  EXPECT_EQ(yaml_frontmatter(full), "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
  Stamp colon{"m", "p", {}, {}, "feat: refactor"};
  EXPECT_EQ(yaml_frontmatter(colon), "---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\n");
}

}  // namespace
