/*
 * Follows word of a dead wrapper from the message to the revive: the id is read out of the text,
 * the handler checks sender, perch and pid file, and only then is the revive function called. The
 * touch loop's own search for dead wrappers is tested on the same kind of perches. A recording
 * function stands in for the revive and the time is passed in as an argument, so the waiting
 * period is tested without waiting. The last test writes a supervisor's log past its limit and
 * checks the two files that result.
 */
#include "live/boot_spine.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "live/lifecycle_fixture.hpp"
#include "live/touch_loop.hpp"

namespace {

// The marker is case-sensitive and needs the space after its colon. Further blanks, a line end or
// a closing tag around the id are dropped, but an id with a blank or a path in it gives nothing at
// all, not a shortened id: "foo bar" does not become "foo".
TEST(PsycheDeadLine, TheIdIsReadBackOnlyWhenItIsWhole) {
  struct Row {
    std::string message;
    std::optional<std::string> want;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"PSYCHE_DEAD: scout-psyche", "scout-psyche"},
           {R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: scout-psyche</EVENT>)", "scout-psyche"},
           {"PSYCHE_DEAD: foo\nother content", "foo"},
           {"PSYCHE_DEAD:   foo_2\r\n", "foo_2"},
           {"PSYCHE_DEAD: ", std::nullopt},
           {"PSYCHE_DEAD: \n", std::nullopt},
           {R"(<EVENT type="msg" from="x">hello world</EVENT>)", std::nullopt},
           {"PSYCHE_DEAD: foo bar", std::nullopt},
           {"PSYCHE_DEAD: ../x", std::nullopt},
           {"PSYCHE_DEAD:foo", std::nullopt},
           {"psyche_dead: foo", std::nullopt},
           // Only the first counts: a malformed one hides a good one after it.
           {"PSYCHE_DEAD: a b\nPSYCHE_DEAD: good", std::nullopt},
       }) {
    SCOPED_TRACE(row.message);
    auto got = live::boot_spine::extract_psyche_dead_id(row.message);
    // A present id is turned into a std::string so that both sides have the same optional type.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, row.want);
  }
  // The writer and the reader of the line have to agree, so a built line must give its id back.
  EXPECT_EQ(live::boot_spine::extract_psyche_dead_id(live::boot_spine::psyche_dead_line("a-psyche")), "a-psyche");
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using common::types::PerchState;
using common::types::PidValue;
using Clock = live::boot_spine::DeadPsycheHandler::Clock;

// A pid no process has.
constexpr std::uint32_t kDeadPid = 4000000000u;

// fake_revive is a free function with no object to record in, so it counts its calls here. SetUp()
// clears both variables, or one test's calls would show up in the next.
int revive_calls = 0;
std::string revived;
int fake_revive(const std::string& id) {
  ++revive_calls;
  revived = id;
  return 0;
}

class DeadPsycheTest : public live_test::ProjectHomeTest {
 protected:
  void SetUp() override {
    ProjectHomeTest::SetUp();
    revive_calls = 0;
    revived.clear();
  }
  // Lays out an agent whose wrapper is gone: a perch marked live, and a wrapper pid file naming a
  // process that does not exist. self_ready decides whether the perch also counts as ready, which
  // a revive requires.
  void dead_wrapper(const std::string& id, bool self_ready) {
    add_perch(id, self_ready, PidValue::Text("BUSY"), PerchState::Live);
    test_support::write_file(home() / (".psyche-wrapper-" + id + ".pid"), std::to_string(kDeadPid));
  }
};

TEST_F(DeadPsycheTest, OnlyTouchsWordAboutAWrapperThatIsReallyDeadRevives) {
  dead_wrapper("scout", true);
  dead_wrapper("gone", false);
  // A ready perch without a wrapper pid file, which reads as a deliberate stop and not as a death.
  add_perch("quiet", true, PidValue::Text("BUSY"), PerchState::Live);
  live::boot_spine::DeadPsycheHandler handler("sp-touch", fake_revive);
  // One fixed time serves all calls, so the intervals added below are exact.
  const auto now = Clock::now();
  struct Row {
    const char* from;
    const char* body;
    const char* log;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"sp-touch", "hello", "ignored a message of 5 bytes from sp-touch (no dead-Psyche line)"},
           {"mallory", "PSYCHE_DEAD: scout-psyche", "ignored PSYCHE_DEAD for scout-psyche from mallory (not touch sp-touch)"},
           {"", "PSYCHE_DEAD: scout-psyche", "ignored PSYCHE_DEAD for scout-psyche from  (not touch sp-touch)"},
           {"sp-touch", "PSYCHE_DEAD: scout", "ignored PSYCHE_DEAD for scout (not a psyche perch)"},
           {"sp-touch", "PSYCHE_DEAD: -psyche", "ignored PSYCHE_DEAD for -psyche (not a psyche perch)"},
           {"sp-touch", "PSYCHE_DEAD: quiet-psyche",
            "ignored PSYCHE_DEAD for quiet-psyche: no wrapper pid file (stopped or signed off)"},
           {"sp-touch", "PSYCHE_DEAD: gone-psyche", "ignored PSYCHE_DEAD for gone-psyche: Self perch gone is not ready"},
       }) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(handler.handle(row.from, row.body, now), row.log);
  }
  // The refused messages started nothing. They did not begin scout's waiting period either, since
  // the next message revives it at the same moment.
  EXPECT_EQ(revive_calls, 0);

  EXPECT_EQ(handler.handle("sp-touch", "<EVENT type=\"msg\" from=\"sp-touch\">PSYCHE_DEAD: scout-psyche</EVENT>", now),
            "revive of scout ended with 0");
  EXPECT_EQ(revive_calls, 1);
  EXPECT_EQ(revived, "scout");
  // Dying again at once is not met with another start.
  EXPECT_EQ(handler.handle("sp-touch", "PSYCHE_DEAD: scout-psyche", now + std::chrono::minutes(9)),
            "not reviving scout: revived less than 10 minutes ago");
  EXPECT_EQ(revive_calls, 1);
  // Exactly 10 minutes is enough. The refusal at 9 minutes did not restart the period, or this
  // call would be refused as well.
  EXPECT_EQ(handler.handle("sp-touch", "PSYCHE_DEAD: scout-psyche", now + std::chrono::minutes(10)),
            "revive of scout ended with 0");
  EXPECT_EQ(revive_calls, 2);
}

// Of the four agents only scout counts: gone is not ready, quiet has no pid file, and the one of
// odd does not hold a number.
TEST_F(DeadPsycheTest, TouchCountsOnlyPidFilesOfDeadWrappersOfReadyAgents) {
  dead_wrapper("scout", true);
  dead_wrapper("gone", false);
  add_perch("quiet", true, PidValue::Text("BUSY"), PerchState::Live);
  dead_wrapper("odd", true);
  // Replaces the pid file that dead_wrapper() has just written. A reader that stopped at the first
  // letter would take this for pid 12.
  test_support::write_file(home() / ".psyche-wrapper-odd.pid", "12ab");
  EXPECT_EQ(live::touch_loop::dead_wrappers(), std::vector<std::string>{"scout"});
}

}  // namespace

namespace {

// Every message to a supervisor can add a line: its log is set aside past the limit, so however
// many come, the two files stay near the limit and the newest lines are kept.
TEST_F(DeadPsycheTest, TheSupervisorLogStaysBounded) {
  namespace fs = std::filesystem;
  const fs::path log = perch("spine") / "supervisor.log";
  fs::create_directories(log.parent_path());
  const std::string line(1000, 'x');
  // 2500 lines of a little over 1000 bytes come to about 2.5 MB. The number in front tells the
  // lines apart, so the newest can be looked for.
  for (int i = 0; i < 2500; ++i) live::boot_spine::log_line("spine", fmt::format("{:04} {}", i, line));
  const fs::path old = perch("spine") / "supervisor.log.1";
  ASSERT_TRUE(fs::exists(old));
  // The extra 2000 bytes leave room for one line, a little over 1000 bytes long, to carry a file
  // past the limit.
  EXPECT_LE(fs::file_size(log), live::boot_spine::SUPERVISOR_LOG_LIMIT + 2000);
  EXPECT_LE(fs::file_size(old), live::boot_spine::SUPERVISOR_LOG_LIMIT + 2000);
  auto text = test_support::read_file(log).value_or("");
  EXPECT_NE(text.find("] 2499 x"), std::string::npos);
  EXPECT_TRUE(text.ends_with(line + "\n"));
}

}  // namespace
