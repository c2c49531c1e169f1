// stop: one perch or all of them taken offline, their polls ended.
#include <optional>

#include "common/utf8.hpp"
#include "e2e/perch_fixture.hpp"
#include "support/background_yav.hpp"

namespace e2e {
namespace {

const std::string kStop = "\xe2\x96\xa0";  // U+25A0

using StopTest = PerchHomeTest;

TEST_F(StopTest, EndsThePollAndTakesThePerchOffline) {
  auto lock = hold_poll_lock("p");
  auto poll = sleeper("yav");
  add_perch("p", true, PidValue::Number(poll));
  test_support::write_file(perch("p") / ".has-messages", "");
  add_row("p", poll);
  add_perch("q", true);

  auto r = yav({"stop", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, status_line(kStop, "STOPPED:p"));
  EXPECT_TRUE(ended_within(poll, std::chrono::seconds(120)));
  EXPECT_FALSE(fs::exists(perch("p") / "ready"));
  EXPECT_FALSE(fs::exists(perch("p") / ".has-messages"));
  EXPECT_TRUE(fs::exists(perch("p") / "info.json"));
  EXPECT_FALSE(common::registry::lookup_pid("p", yavery()).has_value());
  EXPECT_TRUE(fs::exists(perch("q") / "ready"));

  auto all = yav({"stop", "--all"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, status_line(kStop, "STOPPED:q"));
  EXPECT_FALSE(fs::exists(perch("q") / "ready"));
}

// The words stay; the colour is only for a person at a terminal who has not turned it off.
TEST_F(StopTest, TheStatusLineIsColouredOnlyOnATerminalWithoutNoColor) {
  auto script = platform::process::find_executable("script");
  if (!script) GTEST_SKIP() << "no script(1) to give the command a terminal";
  struct Row {
    const char* name;
    std::optional<std::string> no_color;
    bool coloured;
  } rows[] = {{"terminal", std::nullopt, true}, {"NO_COLOR=1", "1", false}, {"NO_COLOR empty", "", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    add_perch("p", true);
    platform::process::RunOptions options;
    options.env = {{"KDT_HOME", common::utf8::from_path(home())}};
    if (row.no_color) options.env.emplace_back("NO_COLOR", *row.no_color);
    else options.env_remove = {"NO_COLOR"};
    options.time_limit = std::chrono::seconds(60);
    const std::string command = "'" + common::utf8::from_path(test_support::sibling_executable("yav")) + "' stop p";
    auto ran = platform::process::run_captured(*script, {"-qec", command, "/dev/null"}, options);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 0) << ran->out;
    EXPECT_NE(ran->out.find(kStop + " STOPPED:p"), std::string::npos) << ran->out;
    EXPECT_EQ(ran->out.find("\x1b[36m" + kStop + " STOPPED:p\x1b[0m") != std::string::npos, row.coloured) << ran->out;
    if (!row.coloured) {
      EXPECT_EQ(ran->out.find('\x1b'), std::string::npos) << ran->out;
    }
  }
}

// A record of an earlier build keeps no start beside its pid, and its file's time says nothing
// sure: whatever holds the id counts only while the perch's own poll runs. Windows hands an id on
// at once, so this is the common case there.
TEST_F(StopTest, LeavesAnotherPerchsPollAtTheRecordedIdAlone) {
  test_support::YavRun how;
  how.home = home();
  how.cwd = home();
  test_support::BackgroundYav other({"poll", "other", "listen"}, how);
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(test_support::eventually([&] {
    auto info = common::types::read_info_file(perch("other") / "info.json");
    return info && info->pid.number() == other.pid() && fs::exists(perch("other") / "ready");
  }));
  add_perch("old", true, PidValue::Number(other.pid()));

  EXPECT_EQ(yav({"list"}).out.find("old"), std::string::npos) << "the dead perch shows online";
  EXPECT_NE(yav({"list", "--offline"}).out.find("old"), std::string::npos);
  auto r = yav({"stop", "old"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, status_line(kStop, "STOPPED:old"));
  EXPECT_FALSE(fs::exists(perch("old") / "ready"));
  // Our handle keeps a Windows process counted alive: its lock, which ends with it, tells.
  EXPECT_TRUE(platform::process::is_alive(other.pid())) << "another perch's poll was ended";
  EXPECT_NE(yav({"list"}).out.find("other"), std::string::npos) << "another perch's poll was ended";

  // Its own perch's stop still ends it.
  EXPECT_EQ(yav({"stop", "other"}).status, 0);
  (void)other.finish();
}

TEST_F(StopTest, LeavesAProcessOfAnotherProgramAlone) {
  auto lock = hold_poll_lock("p");
  auto stranger = sleeper("stranger");
  add_perch("p", true, PidValue::Number(stranger));
  add_row("p", stranger);
  auto r = yav({"stop", "p"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(perch("p") / "ready"));
  EXPECT_TRUE(platform::process::is_alive(stranger));
  // Its row names a living process, which may be a newer poll: it stays.
  EXPECT_TRUE(common::registry::lookup_pid("p", yavery()).has_value());
}

TEST_F(StopTest, LeavesAProcessThatTookTheRecordedIdOverAlone) {
  // The record is older than the process its pid now names: that process took the id over.
  auto lock = hold_poll_lock("p");
  auto newcomer = sleeper("yav");
  add_perch("p", true, PidValue::Number(newcomer));
  fs::last_write_time(perch("p") / "info.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto r = yav({"stop", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(perch("p") / "ready"));
  EXPECT_TRUE(platform::process::is_alive(newcomer));
}

TEST_F(StopTest, RefusesWhatItCannotStop) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"missing perch", {"stop", "nope"}, "error: no perch 'nope'\n"},
      {"invalid id", {"stop", ".."}, "error: invalid agent_id '..': must match [A-Za-z0-9_-]{1,64}\n"},
      {"nothing named", {"stop"}, "error: stop: give a perch id or --all\n"},
      {"both", {"stop", "x", "--all"}, "error: stop: give a perch id or --all, not both\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = yav(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(home() / "nope"));
}

}  // namespace
}  // namespace e2e
