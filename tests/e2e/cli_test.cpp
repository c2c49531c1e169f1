// The built yav's command line end to end: help, version, usage errors, and the status each ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_yav;
using test_support::YavResult;

// Each test gets its own temporary directory and runs the real binary in it, so no test sees what
// another wrote. The home is a child path that does not exist yet; a command that needs it has to
// make it.
class CliEndToEnd : public ::testing::Test {
 protected:
  // The home is not created beforehand, so a test can tell that a command touched nothing.
  YavResult yav(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
    // The working directory is the temporary directory itself, so a file dropped there by a
    // command is caught by nothing_created() just as a new home is.
    return run_yav(args, {.home = home(), .cwd = dir_.path(), .path_prepend = {}, .env = {}, .stdin_text = stdin_text, .program = {}, .time_limit = {}});
  }
  fs::path home() const { return dir_.path() / "home"; }
  // Looks at the parent of the home, which relies on the directory being empty when the test
  // starts.
  bool nothing_created() const { return fs::is_empty(dir_.path()); }

 private:
  test_support::TempDir dir_;
};

TEST_F(CliEndToEnd, NoArgumentsPrintsTheRootHelpOnStderrAsAUsageError) {
  auto r = yav({});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Ridided yav messaging for Claude Code\n\nUsage: yav [COMMAND]\n")) << r.err;
  EXPECT_TRUE(nothing_created());
}

TEST_F(CliEndToEnd, RootHelpListsExactlyTheVisibleCommandsInOrder) {
  auto r = yav({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto start = r.out.find("Commands:\n");
  // Must stop the test here: substr() with npos as its start would throw.
  ASSERT_NE(start, std::string::npos) << r.out;
  // The block runs from the heading to the first blank line. Without a blank line the count is
  // huge and substr() cuts it at the end of the text.
  std::string block = r.out.substr(start, r.out.find("\n\n", start) - start);
  std::vector<std::string> names;
  // Starts after the heading line. For a last line without a newline, min() turns npos into the
  // block's size, and the next position then ends the loop.
  for (std::size_t at = block.find('\n') + 1; at < block.size();) {
    std::size_t eol = std::min(block.find('\n', at), block.size());
    std::string line = block.substr(at, eol - at);
    // Relies on a two-space indent: in "  poll  ..." the next space is at 6, so 6 - 2 = 4
    // characters give "poll".
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
    at = eol + 1;
  }
  // Compares the whole list, so a hidden command such as version-remind or hook-prompt showing up
  // in the help fails the test, as does a changed order.
  EXPECT_EQ(names, (std::vector<std::string>{"setup", "poll", "send", "ring", "list", "whoami", "stop",
                                             "cleanup-session", "gsd-setup", "reboot", "session-resume",
                                             "plugin-session-start", "live", "new-alarm", "list-working", "doctor",
                                             "help"}));
}

TEST_F(CliEndToEnd, LiveAlonePrintsTheLiveHelpOnStderrAsAUsageError) {
  auto r = yav({"live"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Live agent subcommands\n\nUsage: yav live <COMMAND>\n")) << r.err;
}

TEST_F(CliEndToEnd, HelpPollShowsTheTimeoutDefault) {
  auto r = yav({"help", "poll"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--timeout <TIMEOUT>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TCP accept timeout in milliseconds (default: 500) [default: 500]"), std::string::npos);
}

TEST_F(CliEndToEnd, VersionOnTheRootOnly) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    auto r = yav({flag});
    EXPECT_EQ(r.status, 0);
    // YAV_VERSION is joined to its neighbours as adjacent literals, so the build must define it as
    // a quoted string.
    EXPECT_EQ(r.out, "yav " YAV_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  auto r = yav({"poll", "--version"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
}

TEST_F(CliEndToEnd, AMistypedCommandSuggestsTheCloseOneAndTouchesNothing) {
  auto r = yav({"pol", "x"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unrecognized subcommand 'pol'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a similar subcommand exists: 'poll'"), std::string::npos) << r.err;
  EXPECT_TRUE(nothing_created());
}

TEST_F(CliEndToEnd, VersionRemindRollsTheSentinelBackOrRefuses) {
  // Two number groups instead of three. The handler refuses the value with status 1, while leaving
  // the argument out below is a usage error, 64.
  auto bad = yav({"version-remind", "1.10"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: <old version> must match X.Y.Z semver\n");
  EXPECT_FALSE(fs::exists(home() / "last-seen-version.json"));

  auto missing = yav({"version-remind"});
  EXPECT_EQ(missing.status, 64);

  auto good = yav({"version-remind", "1.10.9"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "");
  EXPECT_EQ(good.err, "");
  // Compared byte for byte, so neither spaces nor a trailing newline may appear. The command has
  // made the home on its own by now.
  EXPECT_EQ(test_support::read_file(home() / "last-seen-version.json"), R"({"version":"1.10.9"})");
}

TEST_F(CliEndToEnd, UnsupportedCommandsSaySoAndHooksStaySilent) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"gsd-setup"}, 1, "error: gsd-setup: not supported\n"},
      {{"reboot", "a"}, 1, "error: reboot: not supported\n"},
      {{"hook-prompt"}, 0, ""},
      {{"hook-subagent-stop"}, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front());
    // Every row gets the same JSON on its input, so the hooks are silent even when they are handed
    // a session.
    auto r = yav(row.args, R"({"session_id":"x"})");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
}

TEST_F(CliEndToEnd, NonAsciiArgumentsArriveAsUtf8) {
  auto r = yav({"p\u00f6ll\u2014x"});
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("unrecognized subcommand 'p\u00f6ll\u2014x'"), std::string::npos) << r.err;
}

TEST_F(CliEndToEnd, AnArgumentThatIsNotUtf8IsAUsageError) {
  if (test_support::windows_binaries())
    GTEST_SKIP() << "Windows arguments arrive as UTF-16; the Windows side is a lone surrogate, not testable here";
  // The byte 0xFF occurs in no valid UTF-8 text, so the argument is refused although the command
  // itself exists.
  auto r = yav({"send", "\xff\xfe"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("invalid UTF-8"), std::string::npos) << r.err;
  EXPECT_TRUE(nothing_created());
}

}  // namespace
