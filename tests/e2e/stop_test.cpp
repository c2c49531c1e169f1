// stop: one perch or all of them taken offline, their polls ended.
#include "e2e/perch_fixture.hpp"

namespace e2e {
namespace {

const std::string kStop = "\xe2\x96\xa0";  // U+25A0

using StopTest = PerchHomeTest;

TEST_F(StopTest, EndsThePollAndTakesThePerchOffline) {
  auto poll = sleeper("yav");
  add_perch("p", true, PidValue::Number(poll));
  test_support::write_file(perch("p") / ".has-messages", "");
  add_row("p", poll);
  add_perch("q", true);

  auto r = yav({"stop", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, status_line(kStop, "STOPPED:p"));
  EXPECT_TRUE(ended_within(poll, std::chrono::seconds(10)));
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

TEST_F(StopTest, LeavesAProcessOfAnotherProgramAlone) {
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
